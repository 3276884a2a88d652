#pragma once
// Hands pieces of a body to a writing thread, which takes them in order, so
// that writing and hashing a download run beside receiving the next bytes
// instead of after them. At most `most_queued` bytes wait; beyond that the
// caller waits, as it would for a slow disk.
//
// The writing threads are shared by every body of the process and started
// only as bodies need them, a few at most: thousands of small downloads must
// not cost a thread each.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tessary::install {

class write_behind {
public:
    // Takes one piece; false stops it: later pieces are dropped and the
    // failure is told by push and drain.
    using consumer = std::function<bool(std::string_view)>;

    explicit write_behind(consumer take, std::size_t most_queued = std::size_t{1} << 20);
    // Drops what is still queued and waits for the piece under way; the
    // consumer is never called after that.
    ~write_behind();
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // Queues a copy of `bytes`; false once a piece has failed.
    bool push(std::string_view bytes);
    // Waits until every queued piece is taken (taking them on the calling
    // thread when no writing thread has got to them); false when one failed.
    bool drain();
    // Drops what is queued, waits for the piece under way and forgets any
    // failure: ready for a new body.
    void reset();

    // The most writing threads the process starts, however many bodies are under way.
    static unsigned most_threads();

    struct state;

private:
    std::shared_ptr<state> state_;
};

}  // namespace tessary::install
