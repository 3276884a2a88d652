/*
 * Fills a ring of buffers on a worker thread while the caller takes them in order. start() gets
 * the buffers and launches run(), which decodes and checks a piece, then publishes it under the
 * mutex; next() waits for that piece and lends it out. A failure or an empty piece ends the
 * worker.
 */
#include "sevenz/streamed_ahead.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "sevenz/block_memory.hpp"

namespace tessary::install {

streamed_ahead::streamed_ahead(block_stream& stream, piece_checker check)
    : stream_(stream), check_(std::move(check)), ring_(pieces) {}

streamed_ahead::~streamed_ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The flag is read only between pieces, so this waits out a decode under way; the buffers can
    // be freed only afterwards.
    if (thread_.joinable()) thread_.join();
    for (piece& p : ring_) ISzAlloc_Free(block_allocator(), p.bytes);
}

bool streamed_ahead::start() {
    for (piece& p : ring_) {
        p.bytes = static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), piece_size));
        if (p.bytes == nullptr) return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void streamed_ahead::run() {
    for (;;) {
        // With 4 pieces and none taken, 0 to 2 are filled; piece 4 reuses slot 0 only once taken_
        // is 2.
        std::unique_lock lock(mutex_);
        // A piece is free once the one after it has been asked for.
        changed_.wait(lock, [&] { return stopping_ || filled_ < taken_ + pieces - 1; });
        if (stopping_) return;
        piece& p = ring_[filled_ % pieces];
        // Decoding runs unlocked: next() leaves the slot's contents alone until filled is set.
        lock.unlock();
        std::size_t size = piece_size;
        SRes res = SZ_OK;
        // An exception must not end the thread unseen: it fails the block.
        try {
            res = stream_.next_into(p.bytes, size);
            if (res == SZ_OK && size != 0 && check_) check_(std::span<const Byte>(p.bytes, size));
        } catch (const std::bad_alloc&) {
            res = SZ_ERROR_MEM;
        } catch (const std::exception&) {
            res = SZ_ERROR_FAIL;
        }
        lock.lock();
        p.size = res == SZ_OK ? size : 0;
        p.result = res;
        p.filled = true;
        ++filled_;
        changed_.notify_all();
        if (res != SZ_OK || size == 0) return;
    }
}

SRes streamed_ahead::next(std::span<const Byte>& out) {
    out = {};
    std::unique_lock lock(mutex_);
    if (taken_ != 0) ring_[(taken_ - 1) % pieces].filled = false;
    // Wakes a worker held back by the ring, which may not yet have seen taken_ rise in the
    // previous call.
    changed_.notify_all();
    piece& p = ring_[taken_ % pieces];
    changed_.wait(lock, [&] { return p.filled; });
    if (p.result != SZ_OK) return p.result;
    // taken_ stays put, so further calls find this same piece.
    if (p.size == 0) return SZ_OK;  // at the end: stays there
    ++taken_;
    out = std::span<const Byte>(p.bytes, p.size);
    return SZ_OK;
}

}  // namespace tessary::install
