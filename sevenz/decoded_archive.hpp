#pragma once
// An archive whose blocks are all decoded, and every entry checked, before
// any of it is written: the decoding can run on another thread while earlier
// archives are being written, and the writer then only copies bytes out.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sevenz/decode_threads.hpp"
#include "sevenz/entry_source.hpp"

namespace tessary::install {

class decoded_archive final : public entry_source {
public:
    // Reads the archive's headers; the reader's message when they cannot be.
    static result<std::unique_ptr<decoded_archive>> open(const std::filesystem::path& archive);
    // Decodes the archive `reader` has open.
    static std::unique_ptr<decoded_archive> open(std::unique_ptr<archive_reader> reader);
    ~decoded_archive();
    decoded_archive(const decoded_archive&) = delete;
    decoded_archive& operator=(const decoded_archive&) = delete;

    // The memory all its blocks take once decoded.
    std::uint64_t decoded_size() const;
    // The memory decoding on `threads` threads may take besides: for a block
    // decoded on several threads, or for whole blocks decoded at once.
    std::uint64_t decoding_memory(unsigned threads) const;

    // Decodes every block in order, a block on `threads` too when some are
    // spare. A block or entry that fails keeps its code, given again when one
    // of its entries is asked for. False when `on_progress` cancelled it.
    // With threads, blocks that decode in parts come last, and `following`
    // is called once the first of them is under way: from then on another
    // thread may take entries, its bytes as they decode (stream_block), and
    // the other blocks' once they are done.
    bool decode(const decode_progress::report& on_progress, decode_threads* threads = nullptr,
                const std::function<void()>& following = {});
    // After decode was cut short by an exception: the blocks it had not
    // finished fail with `code`, as if their decoding had.
    void fail_undecoded(SRes code);
    // Where stream_block tells how far the archive's bytes are handed out,
    // counted the way its entries are laid out.
    void report_to(std::function<void(std::uint64_t)> on_progress) { report_ = std::move(on_progress); }

    // Whether a block of it is better streamed by whoever writes it, on the
    // spare threads, than decoded here whole (streams_in_less_memory), and
    // the entry named `read_first`, which the writer reads before any other,
    // is not in such a block.
    bool better_streamed(std::string_view read_first) const;

    // The archive's reader, for what else is read from it.
    archive_reader& reader() { return *reader_; }
    // Hands the reader on, for an archive that is not to be decoded here after all.
    std::unique_ptr<archive_reader> release_reader() { return std::move(reader_); }

    // Ignore `reader`: the entries come from this archive's own blocks, each
    // once its block is decoded and checked.
    result<std::span<const Byte>> entry_bytes(archive_reader& reader, std::uint32_t index) override;
    result<std::string> entry_text(archive_reader& reader, std::string_view name) override;
    // A block decoding in parts is handed out as it decodes; its entries are
    // checked by the taker.
    bool streams(const archive_reader& reader, std::uint32_t folder) const override;
    status stream_block(archive_reader& reader, std::uint32_t folder, const piece_taker& take,
                        const piece_checker& check) override;

private:
    decoded_archive() = default;
    void finish(std::uint32_t folder, SRes code);

    std::unique_ptr<archive_reader> reader_;
    std::vector<Byte*> blocks_;      // per block; nullptr when empty or failed
    std::vector<SRes> block_codes_;  // per block
    std::vector<SRes> entry_codes_;  // per entry: its check against its CRC
    std::vector<char> unchecked_;    // per entry: its block was handed out in parts, not checked whole

    // Between decode on one thread and the entries taken on another.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<char> finished_;            // per block: decoded (or failed), its code final
    std::vector<char> in_parts_;            // per block: handed out as it decodes
    std::vector<std::uint64_t> decoded_to_;  // per block in parts: bytes decoded for good
    std::function<void(std::uint64_t)> report_;
};

}  // namespace tessary::install
