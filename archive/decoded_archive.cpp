/*
 * Keeps an archive's blocks decoded in memory, so that decoding and handing out entries are
 * separate steps. open prepares a code for each block and entry, decode fills the blocks in order
 * and sets the codes, and entry_bytes turns them into an error or a view into a block. A failed
 * block does not stop decode; a cancel or an exception does, and after an exception fail_undecoded
 * settles the rest. The views point into buffers the destructor frees, so they must not outlive
 * the object.
 */
#include "archive/decoded_archive.hpp"

#include <algorithm>

#include "7zCrc.h"
#include "archive/block_decode.hpp"
#include "archive/block_memory.hpp"

namespace tessary::install {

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
    // Blocks start out as failed, so an entry asked for before its block was decoded, or after a
    // cancel, gives an error instead of a view through a null pointer.
    decoded->block_codes_.assign(db.db.NumFolders, SZ_ERROR_FAIL);
    decoded->entry_codes_.assign(db.NumFiles, SZ_OK);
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

std::uint64_t decoded_archive::decoding_memory() const {
    const CSzArEx& db = reader_->database();
    // Blocks are decoded one after another, so the largest need counts, not the sum: needs of 300
    // and 500 MB give 500.
    std::uint64_t most = 0;
    for (UInt32 folder = 0; folder < db.db.NumFolders; ++folder)
        most = std::max(most, parallel_decoding_memory(db, folder));
    return most;
}

bool decoded_archive::decode(const decode_progress::report& on_progress, decode_threads* threads) {
    const CSzArEx& db = reader_->database();
    // Block codes alone could not tell a cancel from a damaged block.
    bool cancelled = false;
    decode_progress progress(db, [&](std::uint64_t decoded) {
        cancelled = !on_progress(decoded);
        return !cancelled;
    });
    // `progress` is local, so the reader must let go of it before it dies: below on the normal way
    // out, in fail_undecoded after an exception.
    reader_->watch_reads(&progress);
    for (UInt32 folder = 0; folder < db.db.NumFolders && !cancelled; ++folder) {
        // Set before the work starts, so that fail_undecoded also discards a block left half
        // decoded.
        decoding_ = folder;
        const UInt64 size = SzAr_GetFolderUnpackSize(&db.db, folder);
        // Where size_t has 32 bits, 5 GiB would be cut to 1 GiB, and the buffer would be too
        // small.
        if (size != static_cast<size_t>(size)) {
            block_codes_[folder] = SZ_ERROR_MEM;
            continue;
        }
        progress.begin_block(folder);
        // Owned by blocks_ from the start, so an exception cannot leak it.
        Byte*& block = blocks_[folder];
        if (size != 0) {
            block = static_cast<Byte*>(ISzAlloc_Alloc(block_allocator(), static_cast<size_t>(size)));
            if (block == nullptr) {
                block_codes_[folder] = SZ_ERROR_MEM;
                continue;
            }
        }
        const SRes res = decode_block(db, folder, reader_->stream(), packed_reader_of(reader_->raw_stream()), block,
                                      static_cast<size_t>(size), threads, &progress);
        block_codes_[folder] = res;
        if (res != SZ_OK) {
            ISzAlloc_Free(block_allocator(), block);
            block = nullptr;
            continue;
        }
        const UInt32 end = db.FolderToFile[folder + 1];
        for (UInt32 entry = db.FolderToFile[folder]; entry < end; ++entry) {
            if (!SzBitWithVals_Check(&db.CRCs, entry)) continue;
            // Positions run on across blocks, so the block's first is subtracted: with positions
            // 1000, 1400 and 1900, the second entry starts at 400 and is 500 long.
            const UInt64 at = db.UnpackPositions[entry] - db.UnpackPositions[db.FolderToFile[folder]];
            const UInt64 length = db.UnpackPositions[entry + 1] - db.UnpackPositions[entry];
            if (at + length > size) continue;  // reported when the entry is asked for
            if (CrcCalc(block + at, static_cast<size_t>(length)) != db.CRCs.Vals[entry]) entry_codes_[entry] = SZ_ERROR_CRC;
        }
    }
    reader_->watch_reads(nullptr);
    decoding_ = db.db.NumFolders;
    return !cancelled;
}

void decoded_archive::fail_undecoded(SRes code) {
    reader_->watch_reads(nullptr);
    // Finished blocks before decoding_ stay readable. Moving decoding_ to the end afterwards makes
    // a second call do nothing.
    for (std::size_t folder = decoding_; folder < blocks_.size(); ++folder) {
        ISzAlloc_Free(block_allocator(), blocks_[folder]);
        blocks_[folder] = nullptr;
        block_codes_[folder] = code;
    }
    decoding_ = static_cast<std::uint32_t>(blocks_.size());
}

result<std::span<const Byte>> decoded_archive::entry_bytes(archive_reader&, std::uint32_t index) {
    const CSzArEx& db = reader_->database();
    const UInt32 folder = db.FileToFolder[index];
    // Directories and empty files belong to no block and succeed with an empty span.
    if (folder == 0xFFFFFFFF) return std::span<const Byte>();
    if (block_codes_[folder] != SZ_OK) return decode_failure(block_codes_[folder]);
    const UInt64 first = db.UnpackPositions[db.FolderToFile[folder]];
    const UInt64 at = db.UnpackPositions[index] - first;
    const UInt64 length = db.UnpackPositions[index + 1] - db.UnpackPositions[index];
    // decode skipped the CRC of an entry reaching past its block, so it must be refused here,
    // before a view is made.
    if (at + length > SzAr_GetFolderUnpackSize(&db.db, folder)) return decode_failure(SZ_ERROR_FAIL);
    if (entry_codes_[index] != SZ_OK) return decode_failure(entry_codes_[index]);
    return std::span<const Byte>(blocks_[folder] + at, static_cast<size_t>(length));
}

}  // namespace tessary::install
