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

// The parts of a packed LZMA2 stream of `packed_size` bytes that decodes to
// `unpacked_size` bytes, found from its chunk headers alone. Empty when it
// cannot be cut: fewer than two parts, a part over `max_part` decoded bytes,
// or headers that do not add up to the stream as the archive gives it. Such
// a stream is decoded whole, which reports its faults as it always did.
std::vector<lzma2_part> split_lzma2(const packed_reader& read, std::uint64_t packed_size,
                                    std::uint64_t unpacked_size, std::uint64_t max_part);

}  // namespace tessary::install
