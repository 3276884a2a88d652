#pragma once
// One solid block decoded whole into a buffer of its size: on several
// threads when an LZMA2 stream of it was cut into parts that decode on their
// own and some threads are spare, otherwise on this thread by the decoder
// itself.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "sevenz/decode_threads.hpp"
#include "sevenz/lzma2_parts.hpp"
#include "sevenz/open_archive.hpp"

namespace tessary::install {

// The most memory the parallel decoding of one block takes for its LZMA2
// stream's parts besides its output: their packed bytes when it is decoded
// straight into the block's buffer, and their decoded bytes too when it is
// streamed.
inline constexpr std::uint64_t parallel_block_memory = std::uint64_t{16} << 20;
inline constexpr std::uint64_t parallel_stream_memory = std::uint64_t{48} << 20;

// The memory decode_block may take for block `folder` besides its output,
// when it decodes it on several threads; 0 when it never does.
std::uint64_t parallel_decoding_memory(const CSzArEx& db, std::uint32_t folder);

// As SzAr_DecodeFolder: the block's bytes into `out` (`size` bytes, the
// block's unpacked size), checked against the block's CRC when it has one.
// `in` is read on this thread only; `raw` reads packed bytes anywhere.
// Without `threads` the decoder decodes it as it always has. `watch`, the
// one that watches `in`'s reads, is told how far decoding has got where
// reading runs ahead of it.
// `decoded_to`, when given, is told 0 once the block is sure to be decoded in
// parts, then how many bytes from the start of `out` are decoded for good as
// that grows; the block's CRC is checked only once all of it is.
SRes decode_block(const CSzArEx& db, std::uint32_t folder, ILookInStreamPtr in, const packed_reader& raw,
                  Byte* out, std::size_t size, decode_threads* threads, read_watch* watch = nullptr,
                  const std::function<void(std::uint64_t)>& decoded_to = {});

// Whether decode_block may hand out block `folder`'s bytes as they are
// decoded: an LZMA2 stream alone, large enough to be cut into parts.
bool decodes_in_order_of_parts(const CSzArEx& db, std::uint32_t folder);

// Whether block `folder` is better streamed on several threads than held
// whole: it has a large LZMA2 stream that may decode in parts, block_stream
// streams it, and holding it would take more memory than streaming it
// does. Its bytes then pass through the buffers of the few parts under way
// instead of fresh memory for all of them.
bool streams_in_less_memory(const CSzArEx& db, std::uint32_t folder);

// The most block_stream holds for block `folder`: its coders' dictionaries
// and its buffers, and with threads the parts of its LZMA2 stream decoded on
// several threads.
std::uint64_t streaming_memory(const CSzArEx& db, std::uint32_t folder, bool threads);

// Reads the archive's bytes at any offset through `raw`, for finding parts.
packed_reader packed_reader_of(ISeekInStreamPtr raw);

}  // namespace tessary::install
