#pragma once
// One solid block decoded a chunk at a time, so that a block of any size
// passes through a fixed amount of memory: the decoders' dictionaries and a
// few buffers of their own, however large the block is.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "sevenz/decode_threads.hpp"
#include "sevenz/lzma2_parts.hpp"
#include "sevenz/open_archive.hpp"

namespace tessary::install {

class block_stream {
public:
    // Whether block `folder`'s chain of coders can be decoded this way. Those
    // that cannot (PPMd) are left to whole-block decoding.
    static bool supports(const CSzArEx& db, std::uint32_t folder);

    // Reads the block's packed bytes from `input`, which must outlive it.
    // The decoders' dictionaries and buffers are held within `memory_limit`.
    block_stream(const CSzArEx& db, ILookInStreamPtr input, std::uint32_t folder,
                 std::uint64_t memory_limit = std::numeric_limits<std::uint64_t>::max());
    ~block_stream();
    block_stream(const block_stream&) = delete;
    block_stream& operator=(const block_stream&) = delete;

    // Before open(): an LZMA2 stream that can be cut into parts is decoded
    // on `threads` too while some are spare, its parts' buffers within
    // `parts_memory`. `raw` reads the archive's bytes anywhere, to find the parts.
    void use_threads(decode_threads* threads, packed_reader raw, std::uint64_t parts_memory);

    // Sets the decoders up; the decoder's result code when they cannot be.
    SRes open();
    // The next decoded bytes, valid until the next call; empty once the whole
    // block is out, its ends checked and its CRC (when it has one) matched.
    SRes next(std::span<const Byte>& out);
    // The same into the caller's `size` bytes at `out`, filled but at the
    // block's end; `size` is set to how many.
    SRes next_into(Byte* out, std::size_t& size);

    // The most memory the decoders and buffers held at one time.
    std::size_t peak_memory() const;
    // After open(): whether a coder decodes on several threads.
    bool parallel() const;
    // After open(): how many threads that coder decodes on, the reading one included.
    unsigned parallel_threads() const;
    // Whether the decoders failed for want of room within the limit.
    bool over_limit() const;

private:
    struct state;
    const CSzArEx& db_;
    ILookInStreamPtr input_;
    std::uint32_t folder_;
    decode_threads* threads_ = nullptr;
    packed_reader raw_;
    std::uint64_t parts_memory_ = 0;
    std::unique_ptr<state> state_;
};

}  // namespace tessary::install
