#include "sevenz/blocks_ahead.hpp"

#include <system_error>
#include <utility>

#include "7zCrc.h"
#include "sevenz/block_coders.hpp"
#include "sevenz/block_memory.hpp"
#include "sevenz/parallel_lzma2.hpp"

namespace tessary::install {
namespace {

constexpr std::size_t copy_look_ahead = std::size_t{1} << 16;
// The decoder's own tables besides.
constexpr std::uint64_t decoder_tables = std::uint64_t{1} << 20;

std::uint64_t packed_at(const CSzArEx& db, std::uint32_t folder) {
    return db.dataPos + db.db.PackPositions[db.db.FoStartPackStreamIndex[folder]];
}

std::uint64_t packed_size(const CSzArEx& db, std::uint32_t folder) {
    const CSzAr& ar = db.db;
    return ar.PackPositions[ar.FoStartPackStreamIndex[folder + 1]] - ar.PackPositions[ar.FoStartPackStreamIndex[folder]];
}

// Reads up to `size` bytes at `at`; how many there were.
std::size_t read_at(ISeekInStreamPtr raw, std::uint64_t at, Byte* out, std::size_t size) {
    if (at > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    Int64 position = static_cast<Int64>(at);
    if (ISeekInStream_Seek(raw, &position, SZ_SEEK_SET) != SZ_OK) return 0;
    std::size_t got = 0;
    while (got < size) {
        size_t n = size - got;
        if (ISeekInStream_Read(raw, out + got, &n) != SZ_OK || n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

std::vector<std::uint32_t> blocks_ahead::worth_threads(const CSzArEx& db,
                                                       const std::function<bool(std::uint32_t folder)>& whole) {
    std::vector<std::uint32_t> picked;
    std::uint64_t bytes = 0;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
        const std::uint64_t size = SzAr_GetFolderUnpackSize(&db.db, folder);
        if (size == 0 || !whole(folder)) continue;
        picked.push_back(folder);
        bytes += size;
    }
    // Threads for blocks this small would cost more than they gain.
    if (picked.size() < 2 || bytes < smallest_parallel_stream) picked.clear();
    return picked;
}

std::uint64_t blocks_ahead::copy_memory(const CSzArEx& db, std::uint32_t folder) {
    std::uint64_t memory = packed_size(db, folder) + copy_look_ahead + decoder_tables;
    CSzFolder f;
    if (read_block_coders(db.db, folder, f) != SZ_OK) return memory;
    const UInt64* sizes = db.db.CoderUnpackSizes + db.db.FoToCoderUnpackSizes[folder];
    for (std::uint32_t i = 0; i < f.NumCoders; ++i) {
        // BCJ2's first two streams are decoded into buffers of their own, the
        // third into the tail of the block's; PPMd holds its model.
        if (layout_of(f) == block_layout::bcj2 && (i == 0 || i == 1)) memory += sizes[i];
        if (f.Coders[i].MethodID == method_id::ppmd) memory += coder_memory(db, folder, f.Coders[i]);
    }
    return memory;
}

blocks_ahead::blocks_ahead(const CSzArEx& db, ISeekInStreamPtr raw, std::vector<std::uint32_t> order,
                           decode_threads& threads, std::uint64_t memory)
    : db_(db), raw_(raw), threads_(threads), memory_(memory), taker_(std::this_thread::get_id()) {
    blocks_.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        blocks_[i].folder = order[i];
        blocks_[i].memory = SzAr_GetFolderUnpackSize(&db.db, order[i]) + copy_memory(db, order[i]);
    }
    std::unique_lock lock(mutex_);
    add_helpers(lock);
}

// With the lock held. A helper is taken only for a block that can start
// now, so that no thread idles here that other decoding could use.
void blocks_ahead::add_helpers(std::unique_lock<std::mutex>&) {
    std::uint64_t room = memory_ - std::min(memory_, held_);
    std::size_t startable = 0;
    for (std::size_t i = started_; i < blocks_.size() && !stopping_; ++i) {
        if (blocks_[i].memory > room) break;
        room -= blocks_[i].memory;
        ++startable;
    }
    while (running_ < startable && threads_.take(1) == 1) {
        try {
            helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
            threads_.give(1);
            return;
        }
        ++running_;
        ++unstarted_;
        ++taken_threads_;
    }
}

blocks_ahead::~blocks_ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    for (block& b : blocks_) ISzAlloc_Free(block_allocator(), b.bytes);
}

void blocks_ahead::help() {
    std::unique_lock lock(mutex_);
    bool first = true;
    while (start_one(lock, std::exchange(first, false))) {
    }
    --running_;
    lock.unlock();
    // Nothing it may start now: the thread goes back for other decoding.
    threads_.give(1);
}

bool blocks_ahead::start_one(std::unique_lock<std::mutex>& lock, bool first_look) {
    // A helper's first look ends under the same lock as the copying of the
    // block it starts begins: wait_for_reads never sees it in between.
    if (first_look && --unstarted_ == 0) changed_.notify_all();
    if (stopping_ || started_ == blocks_.size()) return false;
    block& b = blocks_[started_];
    // Within memory; but the taker always starts the block it waits for.
    const bool waited_for = started_ == taken_ && std::this_thread::get_id() == taker_;
    if (!waited_for && b.memory > memory_ - std::min(memory_, held_)) return false;
    ++copying_;
    ++started_;
    b.now = stage::decoding;
    held_ += b.memory;
    lock.unlock();
    decode(b);
    lock.lock();
    held_ -= b.memory - SzAr_GetFolderUnpackSize(&db_.db, b.folder);  // its copy is freed
    b.now = stage::done;
    add_helpers(lock);
    changed_.notify_all();
    return true;
}

void blocks_ahead::copied() {
    {
        std::lock_guard lock(mutex_);
        --copying_;
    }
    changed_.notify_all();
}

void blocks_ahead::wait_for_reads() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unstarted_ == 0 && copying_ == 0; });
}

void blocks_ahead::decode(block& b) {
    // Its packed bytes are read, or will not be, once this returns.
    struct copy_read {
        blocks_ahead& owner;
        bool pending = true;
        void done() {
            if (std::exchange(pending, false)) owner.copied();
        }
        ~copy_read() { done(); }
    } copying{*this};
    const UInt64 size = SzAr_GetFolderUnpackSize(&db_.db, b.folder);
    if (size != static_cast<size_t>(size)) {
        b.code = SZ_ERROR_MEM;
        return;
    }
    if (size != 0) {
        b.bytes = static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), static_cast<size_t>(size)));
        if (b.bytes == nullptr) {
            b.code = SZ_ERROR_MEM;
            return;
        }
    }
    const std::uint64_t at = packed_at(db_, b.folder);
    const std::uint64_t packed = packed_size(db_, b.folder);
    Byte* copy = packed == static_cast<size_t>(packed)
                     ? static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), static_cast<size_t>(packed) + 1))
                     : nullptr;
    CLookToRead2 look{};
    look.buf = static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), copy_look_ahead));
    if (copy == nullptr || look.buf == nullptr) {
        b.code = SZ_ERROR_MEM;
    } else {
        std::size_t got = 0;
        {
            std::lock_guard reading(read_mutex_);
            got = read_at(raw_, at, copy, static_cast<size_t>(packed));
        }
        copying.done();
        // What the file lacks, the copy lacks too: the decoder meets the
        // end where it would have met it in the file.
        memory_input in(copy, got);
        look.bufSize = copy_look_ahead;
        LookToRead2_CreateVTable(&look, False);
        look.realStream = &in.vt;
        LookToRead2_INIT(&look);
        // Offsets within the archive land at the same bytes of the copy.
        b.code = SzAr_DecodeFolder(&db_.db, b.folder, &look.vt, db_.dataPos - at, b.bytes, static_cast<size_t>(size),
                                   block_allocator());
    }
    ISzAlloc_Free(block_allocator(), look.buf);
    ISzAlloc_Free(block_allocator(), copy);
    if (b.code != SZ_OK) {
        ISzAlloc_Free(block_allocator(), b.bytes);
        b.bytes = nullptr;
    }
}

bool blocks_ahead::next_is(std::uint32_t folder) const {
    std::lock_guard lock(mutex_);
    return taken_ < blocks_.size() && blocks_[taken_].folder == folder;
}

bool blocks_ahead::done() const {
    std::lock_guard lock(mutex_);
    return taken_ == blocks_.size();
}

blocks_ahead::taken blocks_ahead::take() {
    std::unique_lock lock(mutex_);
    if (taken_ == blocks_.size()) return {nullptr, SZ_ERROR_FAIL};
    block& b = blocks_[taken_];
    // It decodes only the block it waits for, and only when no helper has
    // started it: its own work is elsewhere.
    while (b.now != stage::done) {
        if (started_ != taken_ || !start_one(lock)) changed_.wait(lock);
    }
    held_ -= SzAr_GetFolderUnpackSize(&db_.db, b.folder);
    ++taken_;
    // Room for more, and one block less for the taker to wait for.
    add_helpers(lock);
    changed_.notify_all();
    return {std::exchange(b.bytes, nullptr), b.code};
}

std::uint64_t blocks_ahead::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

unsigned blocks_ahead::threads_used() const {
    std::lock_guard lock(mutex_);
    return taken_threads_ + 1;
}

}  // namespace tessary::install
