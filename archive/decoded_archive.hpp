#pragma once
// An archive whose blocks are all decoded, and every entry checked, before
// any of it is written: the decoding can run on another thread while earlier
// archives are being written, and the writer then only copies bytes out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "archive/decode_threads.hpp"
#include "archive/entry_source.hpp"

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
    // The memory decoding may take besides, for a block decoded on several threads.
    std::uint64_t decoding_memory() const;

    // Decodes every block in order, a block on `threads` too when some are
    // spare. A block or entry that fails keeps its code, given again when one
    // of its entries is asked for. False when `on_progress` cancelled it.
    bool decode(const decode_progress::report& on_progress, decode_threads* threads = nullptr);
    // After decode was cut short by an exception: the blocks it had not
    // finished fail with `code`, as if their decoding had.
    void fail_undecoded(SRes code);

    // The archive's reader, for what else is read from it.
    archive_reader& reader() { return *reader_; }
    // Hands the reader on, for an archive that is not to be decoded here after all.
    std::unique_ptr<archive_reader> release_reader() { return std::move(reader_); }

    // Ignores `reader`: the entries come from this archive's own blocks.
    result<std::span<const Byte>> entry_bytes(archive_reader& reader, std::uint32_t index) override;

private:
    decoded_archive() = default;

    std::unique_ptr<archive_reader> reader_;
    std::vector<Byte*> blocks_;      // per block; nullptr when empty or failed
    std::vector<SRes> block_codes_;  // per block
    std::vector<SRes> entry_codes_;  // per entry: its check against its CRC
    std::uint32_t decoding_ = 0;     // blocks before this one are decoded
};

}  // namespace tessary::install
