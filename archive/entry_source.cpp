/*
 * Decodes entries on demand, keeping one block in memory that neighbouring entries share. A
 * returned span points into that buffer, so it holds only until a later call replaces the block or
 * the source is destroyed.
 */
#include "archive/entry_source.hpp"

#include <string>
#include <utility>

#include "archive/block_memory.hpp"

namespace tessary::install {

error_text decode_failure(SRes code) { return fail("SzArEx_Extract failed, code=" + std::to_string(code)); }

decoding_source::decoding_source(decode_progress::report on_progress) : on_progress_(std::move(on_progress)) {}

decoding_source::~decoding_source() { ISzAlloc_Free(block_allocator(), buffer_); }

result<std::span<const Byte>> decoding_source::entry_bytes(archive_reader& reader, std::uint32_t index) {
    const CSzArEx& db = reader.database();
    const UInt32 folder = db.FileToFolder[index];
    // The same test SzArEx_Extract uses to decide whether its kept block will do, so progress
    // begins a block only when one is about to be decoded.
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

}  // namespace tessary::install
