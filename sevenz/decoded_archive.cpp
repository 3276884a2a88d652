#include "sevenz/decoded_archive.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "7zCrc.h"
#include "sevenz/block_decode.hpp"
#include "sevenz/blocks_ahead.hpp"
#include "sevenz/parallel_lzma2.hpp"
#include "sevenz/block_memory.hpp"

namespace tessary::install {

namespace {

// The blocks decode() decodes several at once: the whole ones, when there
// are enough of them to be worth threads.
std::vector<std::uint32_t> blocks_at_once(const CSzArEx& db, bool threads) {
    if (!threads) return {};
    return blocks_ahead::worth_threads(db, [&](std::uint32_t folder) { return !decodes_in_order_of_parts(db, folder); });
}

}  // namespace

result<std::unique_ptr<decoded_archive>> decoded_archive::open(const std::filesystem::path& archive) {
    auto reader = std::make_unique<archive_reader>();
    if (status opened = reader->open_file(archive); !opened) return fail(opened.error());
    if (status opened = reader->open_archive(); !opened) return fail(opened.error());
    return open(std::move(reader));
}

std::unique_ptr<decoded_archive> decoded_archive::open(std::unique_ptr<archive_reader> reader) {
    std::unique_ptr<decoded_archive> decoded(new decoded_archive());
    decoded->reader_ = std::move(reader);
    const CSzArEx& db = decoded->reader_->database();
    decoded->blocks_.assign(db.db.NumFolders, nullptr);
    decoded->block_codes_.assign(db.db.NumFolders, SZ_ERROR_FAIL);
    decoded->finished_.assign(db.db.NumFolders, 0);
    decoded->in_parts_.assign(db.db.NumFolders, 0);
    decoded->decoded_to_.assign(db.db.NumFolders, 0);
    decoded->entry_codes_.assign(db.NumFiles, SZ_OK);
    decoded->unchecked_.assign(db.NumFiles, 0);
    return decoded;
}

decoded_archive::~decoded_archive() {
    for (Byte* block : blocks_) ISzAlloc_Free(block_allocator(), block);
}

std::uint64_t decoded_archive::decoded_size() const {
    const CSzArEx& db = reader_->database();
    std::uint64_t total = 0;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) total += SzAr_GetFolderUnpackSize(&db.db, folder);
    return total;
}

std::uint64_t decoded_archive::decoding_memory(unsigned threads) const {
    const CSzArEx& db = reader_->database();
    std::uint64_t most = 0;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder)
        most = std::max(most, parallel_decoding_memory(db, folder));
    // Whole blocks decoding at once hold their packed bytes meanwhile.
    const std::vector<std::uint32_t> whole = blocks_at_once(db, true);
    std::uint64_t copies = 0;
    for (const std::uint32_t folder : whole) copies = std::max(copies, blocks_ahead::copy_memory(db, folder));
    return std::max(most, copies * std::min<std::uint64_t>(threads, whole.size()));
}

bool decoded_archive::better_streamed(std::string_view read_first) const {
    const CSzArEx& db = reader_->database();
    const auto large = [&](UInt32 folder) { return folder < db.db.NumFolders && streams_in_less_memory(db, folder); };
    // Read by name from a large block, that entry would decode the block
    // whole once for it and once more streamed.
    if (!read_first.empty()) {
        if (const auto listed = reader_->find_entry(read_first); listed && large(db.FileToFolder[*listed])) return false;
    }
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder)
        if (large(folder)) return true;
    return false;
}

void decoded_archive::finish(std::uint32_t folder, SRes code) {
    {
        std::lock_guard lock(mutex_);
        block_codes_[folder] = code;
        finished_[folder] = 1;
    }
    changed_.notify_all();
}

bool decoded_archive::decode(const decode_progress::report& on_progress, decode_threads* threads,
                             const std::function<void()>& following) {
    const CSzArEx& db = reader_->database();
    bool cancelled = false;
    decode_progress progress(db, [&](std::uint64_t decoded) {
        cancelled = !on_progress(decoded);
        return !cancelled;
    });
    // Blocks that can be handed out while they decode go last, so that
    // whoever takes the entries has the others (the meta files) first.
    std::vector<UInt32> order;
    for (int pass = 0; pass < (threads != nullptr ? 2 : 1); ++pass) {
        for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
            const bool last = threads != nullptr && decodes_in_order_of_parts(db, folder);
            if (threads == nullptr || last == (pass == 1)) order.push_back(folder);
        }
    }
    // Whole blocks decode several at once on the spare threads, each as the
    // decoder decodes it alone; done with before the blocks in parts start.
    std::optional<blocks_ahead> at_once;
    if (const std::vector<std::uint32_t> whole = blocks_at_once(db, threads != nullptr); !whole.empty())
        at_once.emplace(db, reader_->raw_stream(), whole, *threads, std::numeric_limits<std::uint64_t>::max());
    // While they decode, the helpers read the same file: asking where it
    // stands, or reading it here, waits for their reads.
    const auto reading = [&] {
        return at_once ? std::unique_lock<std::mutex>(at_once->read_lock()) : std::unique_lock<std::mutex>();
    };
    bool told = false;
    for (std::size_t turn = 0; turn < order.size() && !cancelled; ++turn) {
        const UInt32 folder = order[turn];
        // A block decoded ahead of its place would move the estimate to past
        // the blocks before it; it is small, and goes unwatched.
        const bool ahead = std::any_of(order.begin() + static_cast<std::ptrdiff_t>(turn), order.end(),
                                       [&](UInt32 other) { return other < folder; });
        {
            const auto held = reading();
            reader_->watch_reads(ahead ? nullptr : &progress);
        }
        const UInt64 size = SzAr_GetFolderUnpackSize(&db.db, folder);
        if (size != static_cast<size_t>(size)) {
            finish(folder, SZ_ERROR_MEM);
            continue;
        }
        progress.begin_block(folder);
        // Owned by blocks_ from the start, so an exception cannot leak it.
        Byte*& block = blocks_[folder];
        const bool from_helpers = at_once && at_once->next_is(folder);
        if (size != 0 && !from_helpers) {
            block = static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), static_cast<size_t>(size)));
            if (block == nullptr) {
                finish(folder, SZ_ERROR_MEM);
                continue;
            }
        }
        const auto decoded_to = [&](std::uint64_t bytes) {
            {
                std::lock_guard lock(mutex_);
                in_parts_[folder] = 1;
                decoded_to_[folder] = bytes;
            }
            changed_.notify_all();
            if (!told && following) following();
            told = true;
        };
        SRes res = SZ_OK;
        if (from_helpers) {
            const blocks_ahead::taken next = at_once->take();
            block = next.bytes;
            res = next.code;
            if (at_once->done()) at_once.reset();  // its threads go back for the blocks in parts
            if (res == SZ_OK && !ahead) cancelled = !on_progress(db.UnpackPositions[db.FolderToFile[folder + 1]]);
        } else {
            const auto held = reading();
            res = decode_block(db, folder, reader_->stream(), packed_reader_of(reader_->raw_stream()), block,
                               static_cast<size_t>(size), threads, ahead ? nullptr : &progress,
                               threads != nullptr ? std::function<void(std::uint64_t)>(decoded_to) : nullptr);
        }
        // A block handed out in parts may be read until its failure is seen:
        // it is freed with the archive.
        bool in_parts = false;
        {
            std::lock_guard lock(mutex_);
            in_parts = in_parts_[folder] != 0;
        }
        if (res != SZ_OK) {
            if (!in_parts) {
                ISzAlloc_Free(block_allocator(), block);
                block = nullptr;
            }
            finish(folder, res);
            continue;
        }
        const UInt32 end = db.FolderToFile[folder + 1];
        for (UInt32 entry = db.FolderToFile[folder]; entry < end; ++entry) {
            if (!SzBitWithVals_Check(&db.CRCs, entry)) continue;
            // Whoever takes a block in parts checks its entries as they go.
            if (in_parts) {
                unchecked_[entry] = 1;
                continue;
            }
            const UInt64 at = db.UnpackPositions[entry] - db.UnpackPositions[db.FolderToFile[folder]];
            const UInt64 length = db.UnpackPositions[entry + 1] - db.UnpackPositions[entry];
            if (at + length > size) continue;  // reported when the entry is asked for
            if (CrcCalc(block + at, static_cast<size_t>(length)) != db.CRCs.Vals[entry]) entry_codes_[entry] = SZ_ERROR_CRC;
        }
        finish(folder, SZ_OK);
    }
    reader_->watch_reads(nullptr);
    // Blocks left undecoded when it was cancelled.
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            done = finished_[folder] != 0;
        }
        if (!done) finish(folder, SZ_ERROR_PROGRESS);
    }
    return !cancelled;
}

void decoded_archive::fail_undecoded(SRes code) {
    reader_->watch_reads(nullptr);
    for (std::size_t folder = 0; folder < blocks_.size(); ++folder) {
        bool keep = false;
        {
            std::lock_guard lock(mutex_);
            if (finished_[folder] != 0) continue;
            keep = in_parts_[folder] != 0;
        }
        if (!keep) {
            ISzAlloc_Free(block_allocator(), blocks_[folder]);
            blocks_[folder] = nullptr;
        }
        finish(static_cast<std::uint32_t>(folder), code);
    }
}

result<std::span<const Byte>> decoded_archive::entry_bytes(archive_reader&, std::uint32_t index) {
    const CSzArEx& db = reader_->database();
    const UInt32 folder = db.FileToFolder[index];
    if (folder == 0xFFFFFFFF) return std::span<const Byte>();
    SRes code = SZ_OK;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_[folder] != 0; });
        code = block_codes_[folder];
    }
    if (code != SZ_OK) return decode_failure(code);
    const UInt64 first = db.UnpackPositions[db.FolderToFile[folder]];
    const UInt64 at = db.UnpackPositions[index] - first;
    const UInt64 length = db.UnpackPositions[index + 1] - db.UnpackPositions[index];
    if (at + length > SzAr_GetFolderUnpackSize(&db.db, folder)) return decode_failure(SZ_ERROR_FAIL);
    const Byte* bytes = blocks_[folder] + at;
    if (unchecked_[index] != 0) {
        unchecked_[index] = 0;
        if (CrcCalc(bytes, static_cast<size_t>(length)) != db.CRCs.Vals[index]) entry_codes_[index] = SZ_ERROR_CRC;
    }
    if (entry_codes_[index] != SZ_OK) return decode_failure(entry_codes_[index]);
    return std::span<const Byte>(bytes, static_cast<size_t>(length));
}

result<std::string> decoded_archive::entry_text(archive_reader& reader, std::string_view name) {
    const auto index = reader_->find_entry(name);
    if (!index) return fail("entry not found in archive: " + std::string(name));
    const result<std::span<const Byte>> bytes = entry_bytes(reader, *index);
    if (!bytes) return fail(bytes.error());
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

bool decoded_archive::streams(const archive_reader&, std::uint32_t folder) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_parts_[folder] != 0 || finished_[folder] != 0; });
    return in_parts_[folder] != 0;
}

status decoded_archive::stream_block(archive_reader&, std::uint32_t folder, const piece_taker& take,
                                     const piece_checker& check) {
    const CSzArEx& db = reader_->database();
    const std::uint64_t size = SzAr_GetFolderUnpackSize(&db.db, folder);
    const std::uint64_t first = db.UnpackPositions[db.FolderToFile[folder]];
    std::uint64_t at = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return decoded_to_[folder] > at || finished_[folder] != 0; });
        const bool done = finished_[folder] != 0;
        // A block that fails fails whole: nothing taken from it lands.
        if (done && block_codes_[folder] != SZ_OK) return decode_failure(block_codes_[folder]);
        const std::uint64_t to = done ? size : std::min(decoded_to_[folder], size);
        if (to > at) {
            lock.unlock();
            const std::span<const Byte> piece(blocks_[folder] + at, static_cast<size_t>(to - at));
            if (check) check(piece);
            const status taken = take(piece);
            if (taken && report_) report_(first + to);
            lock.lock();
            if (!taken) return taken;
            at = to;
            continue;
        }
        if (done) return {};
    }
}

}  // namespace tessary::install
