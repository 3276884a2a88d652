#include "net/write_behind.hpp"

#include <system_error>
#include <utility>

namespace tessary::install {

write_behind::write_behind(consumer take, std::size_t most_queued)
    : take_(std::move(take)), most_queued_(most_queued) {}

write_behind::~write_behind() { stop(false); }

bool write_behind::push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    if (!thread_.joinable()) {
        stopping_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the piece is taken here, as it always was.
            lock.unlock();
            const bool taken = take_(bytes);
            lock.lock();
            if (!taken) failed_ = true;
            return taken;
        }
    }
    // One piece always fits, however large.
    changed_.wait(lock, [&] { return failed_ || queued_ == 0 || queued_ + bytes.size() <= most_queued_; });
    if (failed_) return false;
    std::string piece;
    if (!spare_.empty()) {
        piece = std::move(spare_.front());
        spare_.pop_front();
    }
    piece.assign(bytes);
    queued_ += piece.size();
    queue_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
}

void write_behind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to take
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= piece.size();
        lock.unlock();
        const bool taken = take_(piece);
        lock.lock();
        piece.clear();
        if (spare_.size() < 4) spare_.push_back(std::move(piece));
        if (!taken) {
            failed_ = true;
            queued_ = 0;
            queue_.clear();
        }
        changed_.notify_all();
    }
}

void write_behind::stop(bool keep_queued) {
    {
        std::lock_guard lock(mutex_);
        if (!keep_queued) {
            queued_ = 0;
            queue_.clear();
        }
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool write_behind::drain() {
    stop(true);
    std::lock_guard lock(mutex_);
    return !failed_;
}

void write_behind::reset() {
    stop(false);
    std::lock_guard lock(mutex_);
    failed_ = false;
}

}  // namespace tessary::install
