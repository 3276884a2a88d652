#include "net/write_behind.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tessary::install {

// One body's queue. A turn of a writing thread takes its pieces in order;
// `scheduled` holds from the moment a turn is posted until a turn finds
// the queue empty, so at most one turn is ever posted or running for it.
struct write_behind::state {
    state(consumer consume, std::size_t most) : take(std::move(consume)), most_queued(most) {}

    // Takes queued pieces on the calling thread until the queue is empty or
    // `budget` bytes are taken; called and returns with the lock held.
    void take_queued(std::unique_lock<std::mutex>& lock, std::size_t budget) {
        taking = true;
        std::size_t taken = 0;
        while (!queue.empty() && !failed && !closed && taken < budget) {
            std::string piece = std::move(queue.front());
            queue.pop_front();
            queued -= piece.size();
            lock.unlock();
            const bool ok = take(piece);
            lock.lock();
            taken += piece.size();
            piece.clear();
            if (spare.size() < 4) spare.push_back(std::move(piece));
            if (!ok) {
                failed = true;
                queued = 0;
                queue.clear();
            }
            changed.notify_all();  // room for the caller
        }
        taking = false;
        changed.notify_all();
    }

    // Drops what is queued and waits until no piece is being taken.
    void drop_queued(std::unique_lock<std::mutex>& lock) {
        queued = 0;
        queue.clear();
        changed.wait(lock, [&] { return !taking; });
    }

    const consumer take;
    const std::size_t most_queued;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::deque<std::string> spare;  // emptied pieces, reused for their capacity
    std::size_t queued = 0;         // bytes in queue
    bool failed = false;
    bool scheduled = false;
    bool taking = false;  // a thread is inside take
    bool closed = false;  // the owner is gone: take is never called again
};

namespace {

// How much of one body a writing thread takes before the other bodies
// waiting for a thread get their turn.
constexpr std::size_t turn_bytes = std::size_t{1} << 20;

// The writing threads of the process: started when a turn finds none idle,
// up to a few, and kept for later bodies.
class writer_threads {
public:
    explicit writer_threads(unsigned most) : most_(most) {}

    // False only when there is no thread at all and none could be started.
    bool post(std::shared_ptr<write_behind::state> body) {
        std::lock_guard lock(mutex_);
        turns_.push_back(std::move(body));
        if (turns_.size() > idle_ && threads_ < most_) {
            try {
                std::thread([this] { run(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                if (threads_ == 0) {
                    turns_.pop_back();
                    return false;
                }
            }
        }
        work_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [&] { return !turns_.empty(); });
            --idle_;
            std::shared_ptr<write_behind::state> body = std::move(turns_.front());
            turns_.pop_front();
            lock.unlock();
            if (take_turn(*body)) (void)post(body);
            body.reset();
            lock.lock();
        }
    }

    // Whether the body has pieces left for another turn.
    static bool take_turn(write_behind::state& body) {
        std::unique_lock lock(body.mutex);
        // A drain on the owner's thread takes what is left itself.
        if (!body.taking) body.take_queued(lock, turn_bytes);
        const bool more = !body.taking && !body.queue.empty() && !body.failed && !body.closed;
        if (!more) body.scheduled = false;
        return more;
    }

    const unsigned most_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<write_behind::state>> turns_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

writer_threads& shared_threads() {
    // Never destroyed: its threads wait on it until the process ends.
    static writer_threads* const threads = new writer_threads(write_behind::most_threads());
    return *threads;
}

}  // namespace

unsigned write_behind::most_threads() {
    // SHA-256 and a write keep up with a gigabit link on one core; a few
    // more serve several fast connections.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

write_behind::write_behind(consumer take, std::size_t most_queued)
    : state_(std::make_shared<state>(std::move(take), most_queued)) {}

write_behind::~write_behind() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->drop_queued(lock);
}

bool write_behind::push(std::string_view bytes) {
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.failed) return false;
    // One piece always fits, however large.
    s.changed.wait(lock, [&] { return s.failed || s.queued == 0 || s.queued + bytes.size() <= s.most_queued; });
    if (s.failed) return false;
    std::string piece;
    if (!s.spare.empty()) {
        piece = std::move(s.spare.front());
        s.spare.pop_front();
    }
    piece.assign(bytes);
    s.queued += piece.size();
    s.queue.push_back(std::move(piece));
    if (s.scheduled) return true;
    s.scheduled = true;
    lock.unlock();
    if (shared_threads().post(state_)) return true;
    // No thread to be had: the piece is taken here, as it always was.
    lock.lock();
    s.scheduled = false;
    s.take_queued(lock, SIZE_MAX);
    return !s.failed;
}

bool write_behind::drain() {
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return !s.taking; });
        if (s.failed || s.queue.empty()) return !s.failed;
        s.take_queued(lock, SIZE_MAX);
    }
}

void write_behind::reset() {
    std::unique_lock lock(state_->mutex);
    state_->drop_queued(lock);
    state_->failed = false;
}

}  // namespace tessary::install
