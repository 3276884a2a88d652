#pragma once
// Where extraction takes each file entry's decoded bytes from: decoded on the
// spot, one block at a time, or handed over already decoded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sevenz/blocks_ahead.hpp"
#include "sevenz/decode_progress.hpp"
#include "sevenz/decode_threads.hpp"
#include "sevenz/open_archive.hpp"
#include "common/result.hpp"

namespace tessary::install {

class entry_source {
public:
    // The bytes of file entry `index` of the archive `reader` has open, valid
    // until the next call; "SzArEx_Extract failed, code=<n>" when they cannot
    // be had or fail their check.
    virtual result<std::span<const Byte>> entry_bytes(archive_reader& reader, std::uint32_t index) = 0;
    // The entry named `name` (a meta file) as text, as read_entry gives it.
    virtual result<std::string> entry_text(archive_reader& reader, std::string_view name);

    // Whether block `folder` is too large to hold whole: its entries' bytes
    // then come from stream_block, in one pass over the block.
    virtual bool streams(const archive_reader& reader, std::uint32_t folder) const;
    // Decodes block `folder` piece by piece, handing each piece to `check`
    // (when set), then to `take`, in order. `check` may run on another
    // thread, ahead of `take`, and before `take` sees the piece; what it
    // computes is complete once this returns. Stops at the first failure,
    // `take`'s own included.
    using piece_taker = std::function<status(std::span<const Byte>)>;
    using piece_checker = std::function<void(std::span<const Byte>)>;
    virtual status stream_block(archive_reader& reader, std::uint32_t folder, const piece_taker& take,
                                const piece_checker& check);
    // No more entries are asked of the archive `reader` has open: whatever
    // works on its reader stops, before the reader may go.
    virtual void done_with(archive_reader& reader);

protected:
    ~entry_source() = default;
};

// The most a decoding_source of `budget` (with threads or without) holds at
// once for the archive `reader` has open, its header included: its largest
// block held whole, or the dictionaries and buffers of one streamed.
std::uint64_t writing_memory(const archive_reader& reader, std::uint64_t budget, bool threads);
// Whether it streams a block whose LZMA2 stream may decode on several
// threads, or holds several whole blocks that may decode at the same time:
// the more memory it is given, the more threads it can use.
bool decodes_on_threads(const archive_reader& reader, std::uint64_t budget);

// The blocks of a decoding_source of `budget` that it holds whole, in order,
// when there are enough of them to decode several at once.
std::vector<std::uint32_t> whole_blocks_to_share(const CSzArEx& db, std::uint64_t budget, bool threads);

// Decodes a block when an entry of it is first asked for and keeps only that
// block, so memory runs to the archive's largest block within `budget`.
// Larger blocks are streamed. Serves one archive.
class decoding_source final : public entry_source {
public:
    // `on_progress` (may be empty) follows the decoding of each block.
    // Streamed blocks decode on `threads` too while some are spare. `share`
    // is what it may hold in all, its header included (writing_memory at
    // least): the parts of a block decoded on several threads take what the
    // block's own dictionaries and buffers leave of it.
    explicit decoding_source(decode_progress::report on_progress = {},
                             std::uint64_t budget = std::numeric_limits<std::uint64_t>::max(),
                             decode_threads* threads = nullptr, std::uint64_t share = 0);
    ~decoding_source();
    decoding_source(const decoding_source&) = delete;
    decoding_source& operator=(const decoding_source&) = delete;

    result<std::span<const Byte>> entry_bytes(archive_reader& reader, std::uint32_t index) override;
    // Blocks over the budget whose coders can be streamed; others are held whole.
    bool streams(const archive_reader& reader, std::uint32_t folder) const override;
    status stream_block(archive_reader& reader, std::uint32_t folder, const piece_taker& take,
                        const piece_checker& check) override;
    // Stops the whole blocks decoding ahead.
    void done_with(archive_reader& reader) override;

    // The most memory one streamed block held at a time, dictionaries included.
    std::size_t peak_stream_memory() const { return peak_stream_memory_; }

    // Whether a decoding_source of that budget, with threads or without,
    // streams block `folder`.
    static bool streams(const CSzArEx& db, std::uint32_t folder, std::uint64_t budget, bool threads);

private:
    // Whole blocks decoded ahead on the spare threads, once the first is asked for.
    blocks_ahead* whole_blocks(archive_reader& reader);
    // Per block: one that would stream that is held whole instead, decoded
    // ahead beside the blocks streamed before it.
    const std::vector<char>& held_beside(const archive_reader& reader) const;

    decode_progress::report on_progress_;
    std::uint64_t budget_;
    decode_threads* threads_;
    std::uint64_t share_;
    std::size_t peak_stream_memory_ = 0;
    std::optional<decode_progress> progress_;
    UInt32 block_ = 0xFFFFFFFF;
    Byte* buffer_ = nullptr;
    size_t size_ = 0;
    bool planned_ = false;  // whether whole_blocks was looked into
    mutable std::optional<std::vector<char>> beside_;  // held_beside's, once looked into
    std::unique_ptr<blocks_ahead> whole_;
};

}  // namespace tessary::install
