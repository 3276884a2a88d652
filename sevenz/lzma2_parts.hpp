#pragma once
// Where an LZMA2 stream can be cut into parts that decode on their own. A
// chunk that resets the dictionary starts afresh: nothing after it refers to
// bytes before it. Encoders that work in blocks (7zz's LZMA2 with a block
// size, or on several threads) reset it at the start of every block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "7zTypes.h"

namespace tessary::install {

struct lzma2_part {
    std::uint64_t packed_at = 0;  // within the packed stream
    std::uint64_t packed_size = 0;
    std::uint64_t unpacked_at = 0;  // within the decoded stream
    std::uint64_t unpacked_size = 0;
    bool last = false;  // ends with the stream's end mark
};

// Reads exactly `size` bytes at `offset` of the packed stream; false when it cannot.
using packed_reader = std::function<bool(std::uint64_t offset, Byte* out, std::size_t size)>;

// A part runs on past resets until it holds this many decoded bytes, and a
// stream is cut into at most so many parts: a stream that resets every few
// bytes is still cut into parts worth a thread each, and its bookkeeping
// stays small however many chunks it has.
inline constexpr std::uint64_t smallest_lzma2_part = std::uint64_t{1} << 20;
inline constexpr std::size_t most_lzma2_parts = 4096;

// The parts of a packed LZMA2 stream of `packed_size` bytes that decodes to
// `unpacked_size` bytes, found from its chunk headers alone, each starting
// at a reset and holding at least `min_part` decoded bytes (the last one
// aside). Empty when it cannot be cut: fewer than two parts, a part over
// `max_part` decoded bytes, or headers that do not add up to the stream as
// the archive gives it. Such a stream is decoded whole, which reports its
// faults as it always did. The headers are read in pieces, not one by one.
std::vector<lzma2_part> split_lzma2(const packed_reader& read, std::uint64_t packed_size,
                                    std::uint64_t unpacked_size, std::uint64_t max_part,
                                    std::uint64_t min_part = smallest_lzma2_part);

}  // namespace tessary::install
