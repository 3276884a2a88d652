#include "sevenz/decode_threads.hpp"

#include <algorithm>

namespace tessary::install {

unsigned decode_threads::take(unsigned wanted) {
    std::lock_guard lock(mutex_);
    const unsigned granted = std::min(wanted, spare_);
    spare_ -= granted;
    lent_ += granted;
    return granted;
}

void decode_threads::give(unsigned count) {
    std::lock_guard lock(mutex_);
    spare_ += count;
}

unsigned long long decode_threads::lent() const {
    std::lock_guard lock(mutex_);
    return lent_;
}

}  // namespace tessary::install
