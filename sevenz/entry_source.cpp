#include "sevenz/entry_source.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

status entry_source::stream_block(archive_reader&, std::uint32_t, const piece_taker&, const piece_checker&) {
    return decode_failure(SZ_ERROR_FAIL);
}

decoding_source::decoding_source(decode_progress::report on_progress, std::uint64_t budget,
                                 decode_threads* threads, std::uint64_t share)
    : on_progress_(std::move(on_progress)), budget_(budget), threads_(threads), share_(share) {}

decoding_source::~decoding_source() { ISzAlloc_Free(block_allocator(), buffer_); }

result<std::span<const Byte>> decoding_source::entry_bytes(archive_reader& reader, std::uint32_t index) {
    const CSzArEx& db = reader.database();
    const UInt32 folder = db.FileToFolder[index];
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
    return streams(reader.database(), folder, budget_, threads_ != nullptr);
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

bool streams_on_threads(const archive_reader& reader, std::uint64_t budget) {
    const CSzArEx& db = reader.database();
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder)
        if (decoding_source::streams(db, folder, budget, true) && streams_in_less_memory(db, folder)) return true;
    return false;
}

status decoding_source::stream_block(archive_reader& reader, std::uint32_t folder, const piece_taker& take,
                                     const piece_checker& check) {
    const CSzArEx& db = reader.database();
    // A block held whole before this one is of no more use.
    ISzAlloc_Free(block_allocator(), buffer_);
    buffer_ = nullptr;
    size_ = 0;
    block_ = 0xFFFFFFFF;

    // The share beyond what the block holds on one thread goes to its parts.
    const std::uint64_t alone = reader.open_memory() + streaming_memory(db, folder, false);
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
    std::optional<streamed_ahead> ahead;
    if (res == SZ_OK && ahead_of_writing) {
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
