/*
 * Passes word of fetched archives between threads under one mutex, with a condition variable that
 * wakes the waiters on each arrival and on closing.
 */
#include "sevenz/archive_arrivals.hpp"

namespace tessary::install {

archive_arrivals::archive_arrivals(std::size_t count) : in_(count, false), missing_(count) {}

void archive_arrivals::arrived(std::size_t index) {
    {
        std::lock_guard lock(mutex_);
        // A repeated index must not lower missing_ twice.
        if (closed_ || index >= in_.size() || in_[index]) return;
        in_[index] = true;
        --missing_;
    }
    changed_.notify_all();
}

void archive_arrivals::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Final once stored: arrived changes nothing after closed_ is set.
        complete_.store(missing_ == 0, std::memory_order_release);
    }
    changed_.notify_all();
}

// The index must be below the count given at construction.
bool archive_arrivals::wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || in_[index]; });
    return in_[index];
}

bool archive_arrivals::settled(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return closed_ || in_[index];
}

void archive_arrivals::wait_closed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
}

}  // namespace tessary::install
