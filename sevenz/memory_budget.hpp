#pragma once
// The memory all the decoding of a run may hold at once, whatever the
// number of threads: blocks decoded ahead, a streamed block's dictionaries
// and parts, the parallel decoders' buffers, the headers of open archives.
// Whoever decodes takes its share before it allocates and gives it back
// once it has freed it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tessary::install {

class memory_budget {
public:
    explicit memory_budget(std::uint64_t total) : total_(total) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    std::uint64_t total() const { return total_; }

    // Takes `bytes` if they fit now and nobody waits in take(): what a
    // waiter's `waiting` made room for stays its.
    bool try_take(std::uint64_t bytes);
    // Waits until `bytes` fit, running `waiting` once first when they do not
    // fit at once; false (nothing taken) once `give_up` holds, checked
    // whenever memory comes back and on wake().
    bool take(std::uint64_t bytes, const std::function<bool()>& give_up, const std::function<void()>& waiting = {});
    void give(std::uint64_t bytes);
    // Has take() look at `give_up` again.
    void wake();

    std::uint64_t held() const;
    // The most held at once so far.
    std::uint64_t peak() const;

private:
    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    unsigned waiters_ = 0;
};

}  // namespace tessary::install
