#pragma once
// Hands pieces of a body to a thread of its own, which takes them in order,
// so that writing and hashing a download run beside receiving the next bytes
// instead of after them. At most `most_queued` bytes wait; beyond that the
// caller waits, as it would for a slow disk.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessary::install {

class write_behind {
public:
    // Takes one piece; false stops it: later pieces are dropped and the
    // failure is told by push and drain.
    using consumer = std::function<bool(std::string_view)>;

    explicit write_behind(consumer take, std::size_t most_queued = std::size_t{1} << 20);
    // Drops what is still queued and waits for the piece under way.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // Queues a copy of `bytes`; false once a piece has failed.
    bool push(std::string_view bytes);
    // Waits until every queued piece is taken; false when one failed. The
    // thread is gone afterwards, and the next push starts afresh.
    bool drain();
    // Drops what is queued, waits for the piece under way and forgets any
    // failure: ready for a new body.
    void reset();

private:
    void run();
    void stop(bool keep_queued);

    consumer take_;
    const std::size_t most_queued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::deque<std::string> spare_;  // emptied pieces, reused for their capacity
    std::size_t queued_ = 0;  // bytes in queue_
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessary::install
