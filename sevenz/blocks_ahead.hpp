#pragma once
// Whole solid blocks of one archive decoded on several threads at once, as
// far ahead of whoever takes them as memory allows. Blocks are independent
// of each other, also those that cannot be cut into parts (LZMA, BCJ2, LZMA2
// without resets): each is decoded from a copy of its packed bytes by the
// decoder itself, as decoding it alone would, and taken in a set order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sevenz/decode_threads.hpp"
#include "sevenz/open_archive.hpp"

namespace tessary::install {

class blocks_ahead {
public:
    // What one block under way holds at most besides its decoded bytes.
    static std::uint64_t copy_memory(const CSzArEx& db, std::uint32_t folder);
    // The non-empty blocks `whole` picks, in archive order, when there are
    // enough of them to be worth threads; none otherwise.
    static std::vector<std::uint32_t> worth_threads(const CSzArEx& db,
                                                    const std::function<bool(std::uint32_t folder)>& whole);

    // Decodes `order`'s blocks, to be taken in that order. `raw` reads the
    // archive anywhere, under read_lock(), on any thread. Blocks decoded and
    // not yet taken, with the copies of those under way, stay within
    // `memory`, but for one block at a time. Its helpers come from `threads`
    // while some are spare, each for as long as it has a block it may start;
    // the taking thread (this one) decodes the block it waits for itself
    // when no helper has started it.
    blocks_ahead(const CSzArEx& db, ISeekInStreamPtr raw, std::vector<std::uint32_t> order, decode_threads& threads,
                 std::uint64_t memory);
    // Stops the helpers, waiting for blocks under way, gives their threads
    // back and frees every block not taken.
    ~blocks_ahead();
    blocks_ahead(const blocks_ahead&) = delete;
    blocks_ahead& operator=(const blocks_ahead&) = delete;

    // Whether block `folder` is the next to take.
    bool next_is(std::uint32_t folder) const;
    // Whether every block has been taken.
    bool done() const;
    // The next block in order: its bytes (block_allocator's, the caller's
    // to free; null when it failed or is empty) and its decoder code.
    struct taken {
        Byte* bytes = nullptr;
        SRes code = SZ_OK;
    };
    taken take();

    // Held by whoever else reads the archive's input while this exists.
    std::mutex& read_lock() { return read_mutex_; }
    // Waits until the blocks its helpers have started, or are about to
    // start, have their packed bytes copied: before read_lock() is held for
    // long, so that they decode meanwhile instead of waiting for it.
    void wait_for_reads();
    // Threads that took part, the taking one included.
    unsigned threads_used() const;
    // What the blocks decoded and not yet taken, and those under way, hold now.
    std::uint64_t held() const;

private:
    enum class stage { waiting, decoding, done };
    struct block {
        std::uint32_t folder = 0;
        std::uint64_t memory = 0;  // counted while it is held
        stage now = stage::waiting;
        Byte* bytes = nullptr;
        SRes code = SZ_OK;
    };
    void help();
    void add_helpers(std::unique_lock<std::mutex>& lock);
    // Decodes the next block when memory allows one more; false when none could start.
    // `first_look`: a helper's first call, which counts it as started.
    bool start_one(std::unique_lock<std::mutex>& lock, bool first_look = false);
    void decode(block& b);
    void copied();

    const CSzArEx& db_;
    ISeekInStreamPtr raw_;
    decode_threads& threads_;
    const std::uint64_t memory_;
    std::mutex read_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<block> blocks_;
    std::size_t started_ = 0;  // blocks before this are under way or done
    std::size_t taken_ = 0;
    std::uint64_t held_ = 0;
    bool stopping_ = false;
    unsigned running_ = 0;  // helpers under way
    unsigned taken_threads_ = 0;
    unsigned unstarted_ = 0;  // helpers yet to look for their first block
    unsigned copying_ = 0;    // blocks started whose packed bytes are not read yet
    const std::thread::id taker_;  // the thread that takes the blocks
    std::vector<std::thread> helpers_;
};

}  // namespace tessary::install
