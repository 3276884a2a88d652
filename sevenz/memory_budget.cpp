/*
 * Keeps a count of bytes against a fixed total, under one mutex. A take() that does not fit sleeps
 * until give() or wake() signals, then tests again. While it waits, try_take() refuses even what
 * would fit.
 */
#include "sevenz/memory_budget.hpp"

#include <algorithm>

namespace tessary::install {

bool memory_budget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (waiters_ != 0 || bytes > total_ - held_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

bool memory_budget::take(std::uint64_t bytes, const std::function<bool()>& give_up,
                         const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    // A waiter counts from before `waiting` runs: what that frees must not go
    // to a try_take meanwhile, or the wait could outlast all else held.
    const bool waits = bytes > total_ - held_;
    // Declared after `lock`, so destroyed before it: the count drops under the mutex, which is
    // locked again here if `waiting` threw.
    struct waiter {
        std::unique_lock<std::mutex>& lock;
        unsigned* count;
        ~waiter() {
            if (count == nullptr) return;
            if (!lock.owns_lock()) lock.lock();
            --*count;
        }
    } counted{lock, waits ? &waiters_ : nullptr};
    if (waits) {
        ++waiters_;
        if (waiting) {
            lock.unlock();
            waiting();
            lock.lock();
        }
    }
    for (;;) {
        // Runs with the mutex held, so `give_up` must not call back into this budget.
        if (give_up && give_up()) return false;
        if (bytes <= total_ - held_) break;
        changed_.wait(lock);
    }
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

void memory_budget::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
    }
    changed_.notify_all();
}

// Passing through the mutex keeps the signal from falling between a waiter's `give_up` check and
// its wait, where it would be lost.
void memory_budget::wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

std::uint64_t memory_budget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t memory_budget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace tessary::install
