#pragma once
// Which archives of an unpack list are in the package cache with their
// digests checked, told by whoever fetches them (on its own thread) to the
// threads that decode and write them. An archive can be unpacked only once
// it has arrived; once the arrivals are closed, those still missing never
// will.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tessary::install {

class archive_arrivals {
public:
    explicit archive_arrivals(std::size_t count);

    // Archive `index` of the list is in the cache. Ignored once closed.
    void arrived(std::size_t index);
    // Nothing more arrives: the fetch is over, or the unpack gave up.
    void close();

    // Waits until archive `index` has arrived (true) or the arrivals are
    // closed without it (false).
    bool wait(std::size_t index);
    // Whether archive `index` has arrived or the arrivals are closed: wait
    // would not wait.
    bool settled(std::size_t index) const;
    // Waits until the arrivals are closed.
    void wait_closed();
    // Closed with every archive in.
    bool complete() const { return complete_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> in_;
    std::size_t missing_;
    bool closed_ = false;
    std::atomic<bool> complete_{false};
};

}  // namespace tessary::install
