#pragma once
// An LZMA2 stream cut into parts that decode on their own (lzma2_parts.hpp),
// decoded on several threads. The calling thread reads the parts' packed
// bytes in order, as decoding the stream whole would, and decodes parts
// itself besides; helper threads decode the others. The output goes either
// straight into the caller's buffer for the whole stream, or part by part to
// a caller that takes it in order.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sevenz/decode_threads.hpp"
#include "sevenz/lzma2_parts.hpp"
#include "sevenz/open_archive.hpp"

#include "7zTypes.h"

namespace tessary::install {

// Below this many decoded bytes a stream decodes on one thread before
// helpers would get going.
inline constexpr std::uint64_t smallest_parallel_stream = std::uint64_t{4} << 20;

// The packed LZMA2 stream of one coder and what it decodes to.
struct lzma2_stream {
    ILookInStreamPtr in = nullptr;  // read in order, on the calling thread only
    std::uint64_t offset = 0;       // of the packed bytes in `in`
    std::uint64_t packed_size = 0;
    std::uint64_t unpacked_size = 0;
    Byte prop = 0;  // the coder's property byte
    // into_buffer: when set, the parts are read through `raw` instead of
    // `in`, and this is told, on the calling thread, how far into `in` the
    // parts decoded so far reach, as if the decoder had read that far: reading
    // runs ahead of decoding by several parts. Returning false stops it.
    read_watch* watch = nullptr;
    // into_buffer: told, on the calling thread, how many bytes from the
    // start of the buffer are decoded for good, as that grows part by part.
    std::function<void(std::uint64_t)> decoded_to;
};

class parallel_lzma2 {
public:
    enum class output { into_buffer, in_parts };

    // Ready to decode `stream` in parts, on the spare threads and on those
    // that become spare while it decodes, or nullptr: the stream is small or
    // cannot be cut, or its parts would need more than `memory` bytes of
    // buffers (a caller's buffer aside). `raw` reads what `stream.in` reads,
    // at any offset, to find the parts. Every buffer and decoder table comes
    // from `alloc`, on the calling thread.
    static std::unique_ptr<parallel_lzma2> plan(const lzma2_stream& stream, const packed_reader& raw,
                                                decode_threads* threads, output mode, std::uint64_t memory,
                                                ISzAllocPtr alloc);

    // Stops the helpers, abandoning parts under way, and gives their threads back.
    ~parallel_lzma2();
    parallel_lzma2(const parallel_lzma2&) = delete;
    parallel_lzma2& operator=(const parallel_lzma2&) = delete;

    // into_buffer: decodes the whole stream into `out`, which holds its
    // unpacked size; the code of the first part that fails, in stream order.
    SRes decode_into(Byte* out);
    // in_parts: the next part's decoded bytes, valid until the next call;
    // empty once all are out.
    SRes next(std::span<const Byte>& out);

    // Threads that took part, the calling one included.
    unsigned threads_used() const;

    struct state;

private:
    explicit parallel_lzma2(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace tessary::install
