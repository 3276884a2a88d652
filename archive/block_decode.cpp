/*
 * Decodes one 7z block into the caller's buffer, on several threads where its coders allow that
 * and through SzAr_DecodeFolder otherwise. lzma2_chain recognises the blocks that qualify and
 * finds their packed stream; may_decode_in_parallel and decode_block both rest on it. The parallel
 * path has to do itself what SzAr_DecodeFolder does for a whole block: undo the filter, then check
 * the CRC.
 */
#include "archive/block_decode.hpp"

#include "7zCrc.h"
#include "archive/block_filter.hpp"
#include "archive/parallel_lzma2.hpp"

namespace tessary::install {
namespace {

constexpr UInt64 method_lzma2 = 0x21;

// The block's LZMA2 stream when LZMA2 is its only coder, or its main coder
// followed by one filter (`filter` then names it).
bool lzma2_chain(const CSzArEx& db, std::uint32_t folder, lzma2_stream& stream, const CSzCoderInfo*& filter,
                 CSzFolder& f) {
    const CSzAr& ar = db.db;
    CSzData coders{ar.CodersData + ar.FoCodersOffsets[folder], ar.FoCodersOffsets[folder + 1] - ar.FoCodersOffsets[folder]};
    // Bytes left over after parsing, or an output coder other than the one the header recorded,
    // rule the block out.
    if (SzGetNextFolderItem(&f, &coders) != SZ_OK || coders.Size != 0 ||
        f.UnpackStream != ar.FoToMainUnpackSizeIndex[folder])
        return false;
    const CSzCoderInfo& main = f.Coders[0];
    if (main.MethodID != method_lzma2 || main.NumStreams != 1 || main.PropsSize != 1 || f.NumPackStreams != 1 ||
        f.PackStreams[0] != 0)
        return false;
    filter = nullptr;
    // The bond feeds coder 0's output into coder 1, so the filter is undone after LZMA2 has been
    // decoded.
    if (f.NumCoders == 2 && f.NumBonds == 1 && f.Bonds[0].InIndex == 1 && f.Bonds[0].OutIndex == 0 &&
        f.Coders[1].NumStreams == 1 && block_filter::is_filter(f.Coders[1].MethodID)) {
        filter = &f.Coders[1];
    } else if (f.NumCoders != 1 || f.NumBonds != 0) {
        return false;
    }
    // Pack positions count from dataPos, and the next position ends the stream: 100 followed by
    // 350 means 250 bytes at dataPos + 100.
    const UInt64* packs = ar.PackPositions + ar.FoStartPackStreamIndex[folder];
    stream.offset = db.dataPos + packs[0];
    stream.packed_size = packs[1] - packs[0];
    stream.unpacked_size = ar.CoderUnpackSizes[ar.FoToCoderUnpackSizes[folder]];
    stream.prop = ar.CodersData[ar.FoCodersOffsets[folder] + main.PropsOffset];
    return true;
}

}  // namespace

bool may_decode_in_parallel(const CSzArEx& db, std::uint32_t folder) {
    lzma2_stream stream;
    const CSzCoderInfo* filter = nullptr;
    CSzFolder f;
    return lzma2_chain(db, folder, stream, filter, f) && stream.unpacked_size >= smallest_parallel_stream;
}

packed_reader packed_reader_of(ISeekInStreamPtr raw) {
    return [raw](std::uint64_t at, Byte* out, std::size_t size) {
        // A larger offset would turn negative in the signed seek position.
        if (at > static_cast<std::uint64_t>(INT64_MAX)) return false;
        Int64 position = static_cast<Int64>(at);
        if (ISeekInStream_Seek(raw, &position, SZ_SEEK_SET) != SZ_OK) return false;
        while (size != 0) {
            // A read may deliver less than asked, so the loop goes on until the piece is full;
            // zero bytes means the file ended early.
            size_t got = size;
            if (ISeekInStream_Read(raw, out, &got) != SZ_OK || got == 0) return false;
            out += got;
            size -= got;
        }
        return true;
    };
}

SRes decode_block(const CSzArEx& db, std::uint32_t folder, ILookInStreamPtr in, const packed_reader& raw,
                  Byte* out, std::size_t size, decode_threads* threads) {
    lzma2_stream stream;
    const CSzCoderInfo* filter = nullptr;
    CSzFolder f;
    std::unique_ptr<parallel_lzma2> parallel;
    // The stream's size must equal the buffer's, since the parallel decoder writes straight into
    // `out` and the filter then works in place.
    if (threads != nullptr && lzma2_chain(db, folder, stream, filter, f) && stream.unpacked_size == size) {
        stream.in = in;
        parallel = parallel_lzma2::plan(stream, raw, threads, parallel_lzma2::output::into_buffer,
                                        parallel_block_memory, default_allocator());
    }
    if (!parallel) return SzAr_DecodeFolder(&db.db, folder, in, db.dataPos, out, size, default_allocator());

    RINOK(parallel->decode_into(out))
    parallel.reset();
    if (filter != nullptr) {
        block_filter undo;
        RINOK(undo.open(filter->MethodID, db.db.CodersData + db.db.FoCodersOffsets[folder] + filter->PropsOffset,
                        filter->PropsSize))
        undo.convert(out, size);
    }
    // The CRC covers the filtered result, so it can only be checked now. A block without a
    // recorded CRC passes here.
    if (SzBitWithVals_Check(&db.db.FolderCRCs, folder) && CrcCalc(out, size) != db.db.FolderCRCs.Vals[folder])
        return SZ_ERROR_CRC;
    return SZ_OK;
}

}  // namespace tessary::install
