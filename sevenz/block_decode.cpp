/*
 * Decodes one solid block into a caller's buffer, and forecasts the memory that takes. Everything
 * turns on chain_of, which reads the block's coders and picks a route: LZMA2 parts straight into
 * the buffer, a stream copied out piece by piece, or the plain decoder. The forecasts and
 * decode_block consult the same chain_of, so a budget matches the route later tried. A route is
 * only a candidate: when planning the parts fails, decode_block falls back to the plain decoder,
 * before anything is written to the output.
 */
#include "sevenz/block_decode.hpp"

#include <algorithm>
#include <cstring>

#include "7zCrc.h"
#include "sevenz/block_coders.hpp"
#include "sevenz/block_filter.hpp"
#include "sevenz/blocks_ahead.hpp"
#include "sevenz/block_stream.hpp"
#include "sevenz/parallel_lzma2.hpp"

namespace tessary::install {
namespace {

constexpr UInt64 method_lzma = 0x30101;
constexpr UInt64 method_lzma2 = 0x21;
// A streamed block's own buffers besides its coders' dictionaries, with
// those it is decoded ahead of its writing through.
constexpr std::uint64_t stream_buffers = std::uint64_t{12} << 20;

// The value none is the default in block_chain, so each early return in chain_of leaves the block
// to the plain decoder.
enum class route {
    none,      // decoded by the decoder itself
    whole,     // LZMA2, alone or before one filter: its parts straight into the buffer
    streamed,  // another chain with a large LZMA2 coder: through block_stream
};

struct block_chain {
    CSzFolder f;
    route way = route::none;
    lzma2_stream stream;                  // route::whole
    bool filtered = false;                // route::whole: coder 1 is a filter
    std::uint64_t dictionaries = 0;       // route::streamed: of its coders on one thread
};

// Points into the archive's own header data and checks no length, so compare PropsSize before
// reading through the result.
const Byte* props_of(const CSzArEx& db, std::uint32_t folder, const CSzCoderInfo& coder) {
    return db.db.CodersData + db.db.FoCodersOffsets[folder] + coder.PropsOffset;
}

// The dictionary a coder decoding on one thread allocates, as its properties declare it.
std::uint64_t dictionary_of(const CSzCoderInfo& coder, const Byte* props) {
    if (coder.MethodID == method_lzma && coder.PropsSize == 5)
        return UInt32{props[1]} | (UInt32{props[2]} << 8) | (UInt32{props[3]} << 16) | (UInt32{props[4]} << 24);
    // Even values give 2 and odd ones 3, shifted by half the value plus 11: 24 gives 2 << 23, 16
    // MiB, and 25 gives 3 << 23, 24 MiB. By that rule 40 would give 4 GiB, one more than 32 bits
    // hold, hence its own case.
    if (coder.MethodID == method_lzma2 && coder.PropsSize == 1 && props[0] <= 40)
        return props[0] == 40 ? 0xFFFFFFFFu : std::uint64_t{2u | (props[0] & 1u)} << (props[0] / 2 + 11);
    return 0;
}

block_chain chain_of(const CSzArEx& db, std::uint32_t folder) {
    block_chain c;
    const CSzAr& ar = db.db;
    CSzFolder& f = c.f;
    CSzData coders{ar.CodersData + ar.FoCodersOffsets[folder], ar.FoCodersOffsets[folder + 1] - ar.FoCodersOffsets[folder]};
    // The coder description must parse, use up exactly its bytes, and name as the block's output
    // the same coder the archive index does; otherwise the sizes read below could belong to
    // another coder.
    if (SzGetNextFolderItem(&f, &coders) != SZ_OK || coders.Size != 0 ||
        f.UnpackStream != ar.FoToMainUnpackSizeIndex[folder])
        return c;
    const UInt64* sizes = ar.CoderUnpackSizes + ar.FoToCoderUnpackSizes[folder];
    const CSzCoderInfo& main = f.Coders[0];
    if (main.MethodID == method_lzma2 && main.NumStreams == 1 && main.PropsSize == 1 && f.NumPackStreams == 1 &&
        f.PackStreams[0] == 0) {
        // Input streams are numbered across the coders, so this bond feeds coder 0's output into
        // coder 1's only input.
        if (f.NumCoders == 2 && f.NumBonds == 1 && f.Bonds[0].InIndex == 1 && f.Bonds[0].OutIndex == 0 &&
            f.Coders[1].NumStreams == 1 && block_filter::is_filter(f.Coders[1].MethodID)) {
            c.filtered = true;
        } else if (f.NumCoders != 1 || f.NumBonds != 0) {
            return c;
        }
        // Pack positions are relative to dataPos, and the next position ends the stream: 100 and
        // 350 give 250 packed bytes.
        const UInt64* packs = ar.PackPositions + ar.FoStartPackStreamIndex[folder];
        c.stream.offset = db.dataPos + packs[0];
        c.stream.packed_size = packs[1] - packs[0];
        c.stream.unpacked_size = sizes[0];
        c.stream.prop = props_of(db, folder, main)[0];
        if (c.stream.unpacked_size >= smallest_parallel_stream) c.way = route::whole;
        return c;
    }
    if (!block_stream::supports(db, folder)) return c;
    for (UInt32 i = 0; i < f.NumCoders; ++i) {
        const CSzCoderInfo& coder = f.Coders[i];
        if (coder.MethodID == method_lzma2 && sizes[i] >= smallest_parallel_stream) {
            c.way = route::streamed;
        } else {
            // Large LZMA2 coders are left out of this sum because parallel_stream_memory already
            // budgets for their parts.
            c.dictionaries += dictionary_of(coder, props_of(db, folder, coder));
        }
    }
    return c;
}

// The block through block_stream, its large LZMA2 coder on several threads;
// false when that coder cannot go parallel after all.
bool decode_streamed(const CSzArEx& db, std::uint32_t folder, ILookInStreamPtr in, const packed_reader& raw,
                     Byte* out, std::size_t size, decode_threads* threads, SRes& res) {
    // Threads must be set before open, which is where the parts are planned. A false return leaves
    // the output untouched and res meaningless, so the caller can start over; after that point
    // errors go through res and there is no second try.
    block_stream stream(db, in, folder);
    stream.use_threads(threads, raw, parallel_stream_memory);
    if (stream.open() != SZ_OK || !stream.parallel()) return false;
    std::size_t at = 0;
    for (;;) {
        std::span<const Byte> piece;
        res = stream.next(piece);
        if (res != SZ_OK || piece.empty()) break;
        // Compared with the room left, so the copy cannot run past the buffer. The block's CRC is
        // checked inside stream.next.
        if (piece.size() > size - at) {
            res = SZ_ERROR_DATA;
            break;
        }
        std::memcpy(out + at, piece.data(), piece.size());
        at += piece.size();
    }
    if (res == SZ_OK && at != size) res = SZ_ERROR_DATA;
    return true;
}

}  // namespace

std::uint64_t parallel_decoding_memory(const CSzArEx& db, std::uint32_t folder) {
    const block_chain c = chain_of(db, folder);
    switch (c.way) {
        case route::whole: return parallel_block_memory;
        case route::streamed: return parallel_stream_memory + stream_buffers + c.dictionaries;
        case route::none: break;
    }
    return 0;
}

std::uint64_t streaming_memory(const CSzArEx& db, std::uint32_t folder, bool threads) {
    CSzFolder f;
    if (read_block_coders(db.db, folder, f) != SZ_OK) return stream_buffers;
    const UInt64* sizes = db.db.CoderUnpackSizes + db.db.FoToCoderUnpackSizes[folder];
    std::uint64_t total = stream_buffers;
    for (UInt32 i = 0; i < f.NumCoders; ++i) {
        const CSzCoderInfo& coder = f.Coders[i];
        // No more dictionary than the coder decodes.
        std::uint64_t memory = std::min<std::uint64_t>(coder_memory(db, folder, coder), sizes[i]);
        // Its parts, or its dictionary when it cannot be cut after all.
        if (threads && coder.MethodID == method_id::lzma2 && sizes[i] >= smallest_parallel_stream)
            memory = std::max(memory, parallel_stream_memory);
        // An LZMA2 coder with a 64 MiB dictionary and 500 MiB of output counts max(64, 48) = 64
        // MiB, which with the 12 MiB of buffers makes 76 MiB.
        total += memory;
    }
    return total;
}

bool streams_in_less_memory(const CSzArEx& db, std::uint32_t folder) {
    const std::uint64_t size = SzAr_GetFolderUnpackSize(&db.db, folder);
    if (size <= parallel_stream_memory || !block_stream::supports(db, folder)) return false;
    // Other coders beside the LZMA2 stream (BCJ2's) hold dictionaries of
    // their own; held whole, the block holds its packed bytes and side
    // streams besides while it decodes.
    const block_chain c = chain_of(db, folder);
    // A lone LZMA2 stream qualifies by its size alone. Other chains are compared: a filtered 100
    // MiB block with a 64 MiB dictionary streams in 76 MiB, less than holding it.
    return (c.way == route::whole && !c.filtered) ||
           (c.way != route::none && streaming_memory(db, folder, true) < size + blocks_ahead::copy_memory(db, folder));
}

// The returned function keeps the pointer, so the stream must outlive it. Each call seeks first
// and then reads from the shared position, so calls must not overlap.
packed_reader packed_reader_of(ISeekInStreamPtr raw) {
    return [raw](std::uint64_t at, Byte* out, std::size_t size) {
        if (at > static_cast<std::uint64_t>(INT64_MAX)) return false;
        Int64 position = static_cast<Int64>(at);
        if (ISeekInStream_Seek(raw, &position, SZ_SEEK_SET) != SZ_OK) return false;
        while (size != 0) {
            size_t got = size;
            // A read may return fewer bytes than asked, hence the loop; zero bytes means the file
            // ended early, and without that test the loop would not end.
            if (ISeekInStream_Read(raw, out, &got) != SZ_OK || got == 0) return false;
            out += got;
            size -= got;
        }
        return true;
    };
}

// Filtered blocks are excluded because their bytes change again after decoding. Keep this in step
// with the condition under which decode_block passes decoded_to on.
bool decodes_in_order_of_parts(const CSzArEx& db, std::uint32_t folder) {
    const block_chain c = chain_of(db, folder);
    return c.way == route::whole && !c.filtered;
}

SRes decode_block(const CSzArEx& db, std::uint32_t folder, ILookInStreamPtr in, const packed_reader& raw,
                  Byte* out, std::size_t size, decode_threads* threads, read_watch* watch,
                  const std::function<void(std::uint64_t)>& decoded_to) {
    const auto by_itself = [&] { return SzAr_DecodeFolder(&db.db, folder, in, db.dataPos, out, size, default_allocator()); };
    if (threads == nullptr) return by_itself();
    block_chain c = chain_of(db, folder);
    if (c.way == route::streamed) {
        SRes res = SZ_OK;
        return decode_streamed(db, folder, in, raw, out, size, threads, res) ? res : by_itself();
    }
    // The parts write unpacked_size bytes into the output, so a different buffer size would mean
    // an overrun or a gap.
    if (c.way != route::whole || c.stream.unpacked_size != size) return by_itself();
    c.stream.in = in;
    c.stream.watch = watch;
    // A filter still has to run over the whole block once it is decoded.
    if (!c.filtered) c.stream.decoded_to = decoded_to;
    auto parallel = parallel_lzma2::plan(c.stream, raw, threads, parallel_lzma2::output::into_buffer,
                                         parallel_block_memory, default_allocator());
    if (!parallel) return by_itself();
    // Reported only now that the plan exists, since the fallback decoder never reports progress.
    // From here a failure is returned, not retried.
    if (c.stream.decoded_to) c.stream.decoded_to(0);
    RINOK(parallel->decode_into(out))
    parallel.reset();
    if (c.filtered) {
        const CSzCoderInfo& filter = c.f.Coders[1];
        // A single convert covers the whole block, so its count is not needed: bytes it stops
        // short of are meant to stay unconverted.
        block_filter undo;
        RINOK(undo.open(filter.MethodID, props_of(db, folder, filter), filter.PropsSize))
        undo.convert(out, size);
    }
    // The CRC covers the block's final bytes, so it comes after the filter. The fallback needs no
    // such step, as SzAr_DecodeFolder checks it itself.
    if (SzBitWithVals_Check(&db.db.FolderCRCs, folder) && CrcCalc(out, size) != db.db.FolderCRCs.Vals[folder])
        return SZ_ERROR_CRC;
    return SZ_OK;
}

}  // namespace tessary::install
