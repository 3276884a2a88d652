#include "sevenz/entry_source.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "7zCrc.h"
#include "sevenz/block_decode.hpp"
#include "sevenz/block_memory.hpp"
#include "sevenz/block_stream.hpp"
#include "sevenz/parallel_lzma2.hpp"
#include "sevenz/streamed_ahead.hpp"

namespace tessary::install {

result<std::string> entry_source::entry_text(archive_reader& reader, std::string_view name) {
    return read_entry(reader, name);
}

bool entry_source::streams(const archive_reader&, std::uint32_t) const { return false; }

void entry_source::done_with(archive_reader&) {}

void decoding_source::done_with(archive_reader&) {
    whole_.reset();
    planned_ = false;
    beside_.reset();
}

status entry_source::stream_block(archive_reader&, std::uint32_t, const piece_taker&, const piece_checker&) {
    return decode_failure(SZ_ERROR_FAIL);
}

decoding_source::decoding_source(decode_progress::report on_progress, std::uint64_t budget,
                                 decode_threads* threads, std::uint64_t share)
    : on_progress_(std::move(on_progress)), budget_(budget), threads_(threads), share_(share) {}

decoding_source::~decoding_source() { ISzAlloc_Free(block_allocator(), buffer_); }

std::vector<std::uint32_t> whole_blocks_to_share(const CSzArEx& db, std::uint64_t budget, bool threads) {
    if (!threads) return {};
    return blocks_ahead::worth_threads(
        db, [&](std::uint32_t folder) { return !decoding_source::streams(db, folder, budget, true); });
}

namespace {

// A block streamed on one thread (a BCJ2 or filtered chain) that follows a
// streamed block is better held whole and decoded on a spare thread from
// the start, beside the streamed blocks before it, instead of after them:
// when the share holds all such blocks at once with the header and what
// the largest streamed block before them holds with its least parts. Not
// beside whole blocks that are decoded ahead anyway.
std::vector<char> whole_beside_streams(const CSzArEx& db, std::uint64_t budget, std::uint64_t share,
                                       std::uint64_t header) {
    std::vector<char> beside(db.db.NumFolders, 0);
    if (!whole_blocks_to_share(db, budget, true).empty()) return beside;
    std::uint64_t streamed = 0;  // the most a block streamed before holds
    std::uint64_t held = header;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
        if (!decoding_source::streams(db, folder, budget, true)) continue;
        const std::uint64_t whole = SzAr_GetFolderUnpackSize(&db.db, folder) + blocks_ahead::copy_memory(db, folder);
        if (streamed != 0 && !decodes_in_order_of_parts(db, folder) && held + streamed + whole <= share) {
            beside[folder] = 1;
            held += whole;
            continue;
        }
        streamed = std::max(streamed, streaming_memory(db, folder, false) + parallel_stream_memory);
    }
    return beside;
}

}  // namespace

const std::vector<char>& decoding_source::held_beside(const archive_reader& reader) const {
    if (!beside_) {
        const CSzArEx& db = reader.database();
        beside_ = threads_ != nullptr ? whole_beside_streams(db, budget_, share_, reader.open_memory())
                                      : std::vector<char>(db.db.NumFolders, 0);
    }
    return *beside_;
}

blocks_ahead* decoding_source::whole_blocks(archive_reader& reader) {
    if (planned_) return whole_.get();
    planned_ = true;
    const CSzArEx& db = reader.database();
    std::vector<std::uint32_t> order = whole_blocks_to_share(db, budget_, threads_ != nullptr);
    std::uint64_t memory = 0;
    if (!order.empty()) {
        // The share, less the block held for the writer, for the blocks after it.
        std::uint64_t largest = 0;
        for (const std::uint32_t folder : order) largest = std::max(largest, SzAr_GetFolderUnpackSize(&db.db, folder));
        const std::uint64_t held = reader.open_memory() + largest;
        memory = share_ > held ? share_ - held : 0;
    } else {
        // Those held beside the streamed blocks all start at once, and no more.
        const std::vector<char>& beside = held_beside(reader);
        for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
            if (beside[folder] == 0) continue;
            order.push_back(folder);
            memory += SzAr_GetFolderUnpackSize(&db.db, folder) + blocks_ahead::copy_memory(db, folder);
        }
        if (order.empty()) return nullptr;
    }
    whole_ = std::make_unique<blocks_ahead>(db, reader.raw_stream(), std::move(order), *threads_, memory);
    return whole_.get();
}

result<std::span<const Byte>> decoding_source::entry_bytes(archive_reader& reader, std::uint32_t index) {
    const CSzArEx& db = reader.database();
    const UInt32 folder = db.FileToFolder[index];
    if (folder != 0xFFFFFFFF && (buffer_ == nullptr || folder != block_)) {
        if (blocks_ahead* whole = whole_blocks(reader); whole != nullptr && whole->next_is(folder)) {
            // Decoded on the spare threads; checked here as the decoder checks an entry.
            ISzAlloc_Free(block_allocator(), buffer_);
            const blocks_ahead::taken next = whole->take();
            buffer_ = next.bytes;
            block_ = next.code == SZ_OK ? folder : 0xFFFFFFFF;
            size_ = next.code == SZ_OK ? static_cast<size_t>(SzAr_GetFolderUnpackSize(&db.db, folder)) : 0;
            if (on_progress_) on_progress_(db.UnpackPositions[db.FolderToFile[folder + 1]]);
            if (next.code != SZ_OK) return decode_failure(next.code);
        }
    }
    if (folder != 0xFFFFFFFF && buffer_ != nullptr && folder == block_) {
        const UInt64 at = db.UnpackPositions[index] - db.UnpackPositions[db.FolderToFile[folder]];
        const UInt64 length = SzArEx_GetFileSize(&db, index);
        if (at > size_ || length > size_ - at) return decode_failure(SZ_ERROR_FAIL);
        if (SzBitWithVals_Check(&db.CRCs, index) && CrcCalc(buffer_ + at, static_cast<size_t>(length)) != db.CRCs.Vals[index])
            return decode_failure(SZ_ERROR_CRC);
        return std::span<const Byte>(buffer_ + at, static_cast<size_t>(length));
    }
    // Blocks decoded ahead read the same input: asking where it stands, or
    // reading it here, waits for their reads.
    std::unique_lock<std::mutex> reading;
    if (whole_) reading = std::unique_lock(whole_->read_lock());
    const bool decodes = folder != 0xFFFFFFFF && (buffer_ == nullptr || folder != block_);
    if (decodes && on_progress_) {
        if (!progress_) {
            progress_.emplace(db, on_progress_);
            reader.watch_reads(&*progress_);
        }
        progress_->begin_block(folder);
    }
    size_t offset = 0;
    size_t size = 0;
    const SRes res = SzArEx_Extract(&db, reader.stream(), index, &block_, &buffer_, &size_, &offset, &size,
                                    block_allocator(), default_allocator());
    if (res != SZ_OK) return decode_failure(res);
    return std::span<const Byte>(buffer_ + offset, size);
}

bool decoding_source::streams(const CSzArEx& db, std::uint32_t folder, std::uint64_t budget, bool threads) {
    if (threads && streams_in_less_memory(db, folder)) return true;
    return SzAr_GetFolderUnpackSize(&db.db, folder) > budget && block_stream::supports(db, folder);
}

bool decoding_source::streams(const archive_reader& reader, std::uint32_t folder) const {
    return streams(reader.database(), folder, budget_, threads_ != nullptr) && held_beside(reader)[folder] == 0;
}

std::uint64_t writing_memory(const archive_reader& reader, std::uint64_t budget, bool threads) {
    const CSzArEx& db = reader.database();
    std::uint64_t most = 0;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder) {
        const bool streamed = decoding_source::streams(db, folder, budget, threads);
        most = std::max(most, streamed ? streaming_memory(db, folder, threads) : SzAr_GetFolderUnpackSize(&db.db, folder));
    }
    return reader.open_memory() + most;
}

bool decodes_on_threads(const archive_reader& reader, std::uint64_t budget) {
    const CSzArEx& db = reader.database();
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder)
        if (decoding_source::streams(db, folder, budget, true) && streams_in_less_memory(db, folder)) return true;
    return !whole_blocks_to_share(db, budget, true).empty();
}

status decoding_source::stream_block(archive_reader& reader, std::uint32_t folder, const piece_taker& take,
                                     const piece_checker& check) {
    const CSzArEx& db = reader.database();
    // A block held whole before this one is of no more use.
    ISzAlloc_Free(block_allocator(), buffer_);
    buffer_ = nullptr;
    size_ = 0;
    block_ = 0xFFFFFFFF;
    // Blocks decoded ahead read the same input: they wait for this one, and
    // start no more meanwhile.
    std::unique_lock<std::mutex> reading;
    std::uint64_t ahead_held = 0;
    if (blocks_ahead* whole = whole_blocks(reader)) {
        whole->wait_for_reads();
        reading = std::unique_lock(whole->read_lock());
        ahead_held = whole->held();
    }

    // The share beyond what the block holds on one thread, and what those
    // blocks hold, goes to its parts.
    const std::uint64_t alone = reader.open_memory() + streaming_memory(db, folder, false) + ahead_held;
    const std::uint64_t parts = std::max(parallel_stream_memory, share_ > alone ? share_ - alone : 0);
    // A large block decodes on a thread of its own while this one writes,
    // when one is spare and the share has room for the pieces between them;
    // the thread is taken before the block's parts take theirs.
    const bool ahead_of_writing = threads_ != nullptr && share_ >= alone &&
                                  SzAr_GetFolderUnpackSize(&db.db, folder) >= smallest_parallel_stream &&
                                  threads_->take(1) == 1;
    struct returned {
        decode_threads* threads;
        bool held;
        ~returned() {
            if (held) threads->give(1);
        }
    } thread_back{threads_, ahead_of_writing};
    block_stream stream(db, reader.stream(), folder);
    stream.use_threads(threads_, packed_reader_of(reader.raw_stream()), parts);
    SRes res = stream.open();
    // A block in parts with no helper left decodes better on this thread
    // and the one taken, which its parts take up at their next turn.
    if (res == SZ_OK && ahead_of_writing && stream.parallel() && stream.parallel_threads() == 1) {
        threads_->give(1);
        thread_back.held = false;
    }
    std::optional<streamed_ahead> ahead;
    if (res == SZ_OK && thread_back.held) {
        // Its reads are told to nobody: progress is told here, on this thread.
        reader.watch_reads(nullptr);
        if (!ahead.emplace(stream, check).start()) ahead.reset();
    }
    std::uint64_t decoded = db.UnpackPositions[db.FolderToFile[folder]];
    status outcome;
    while (res == SZ_OK) {
        std::span<const Byte> piece;
        res = ahead ? ahead->next(piece) : stream.next(piece);
        if (res != SZ_OK || piece.empty()) break;
        if (!ahead && check) check(piece);
        if (status taken = take(piece); !taken) {
            outcome = taken;
            break;
        }
        decoded += piece.size();
        if (on_progress_ && !on_progress_(decoded)) res = SZ_ERROR_PROGRESS;
    }
    ahead.reset();
    if (progress_) reader.watch_reads(&*progress_);
    peak_stream_memory_ = std::max(peak_stream_memory_, stream.peak_memory());
    if (!outcome) return outcome;
    if (res != SZ_OK) return decode_failure(res);
    return {};
}

}  // namespace tessary::install
