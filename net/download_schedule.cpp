/*
 * Keeps one sum of outstanding bytes: starting an item adds its listed size, progress replaces its
 * share, and ending it removes the rest.
 */
#include "net/download_schedule.hpp"

#include <algorithm>
#include <utility>

namespace tessary::install {

download_schedule::download_schedule(std::vector<std::uint64_t> sizes, std::uint64_t connections,
                                     std::uint64_t window)
    : sizes_(std::move(sizes)),
      remaining_(sizes_.size(), 0),
      connections_(std::max<std::uint64_t>(connections, 1)),
      window_(window) {}

std::optional<std::size_t> download_schedule::next() {
    if (next_ == sizes_.size() || running_ >= connections_) return std::nullopt;
    // Always one at least, however large.
    if (running_ > 0 && to_come_ > window_) return std::nullopt;
    const std::size_t item = next_++;
    ++running_;
    remaining_[item] = sizes_[item];
    to_come_ += sizes_[item];
    return item;
}

void download_schedule::progressed(std::size_t item, std::uint64_t done, std::uint64_t total) {
    // With both sizes 0, left is 0 and the item takes no room in the window.
    const std::uint64_t whole = sizes_[item] != 0 ? sizes_[item] : total;
    const std::uint64_t left = whole > done ? whole - done : 0;
    // The sum still contains the old share, so subtracting first cannot wrap: 30 - 10 + 4 gives
    // 24.
    to_come_ = to_come_ - remaining_[item] + left;
    remaining_[item] = left;
}

// Call once per started item: a second call would miscount running_, which wraps below 0.
void download_schedule::ended(std::size_t item) {
    to_come_ -= remaining_[item];
    remaining_[item] = 0;
    --running_;
}

}  // namespace tessary::install
