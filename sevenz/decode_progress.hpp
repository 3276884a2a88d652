#pragma once
// How far a solid block's decoding has got, estimated from how far the
// decoder has read into the block's packed bytes. Decoding a large block
// takes seconds and yields nothing until it ends; this is what a progress
// line can show meanwhile.
#include <cstdint>
#include <functional>

#include "sevenz/open_archive.hpp"

namespace tessary::install {

class decode_progress final : public read_watch {
public:
    // Given the archive's unpacked bytes estimated done, counted the way its
    // entries are laid out; returning false cancels the decoding.
    using report = std::function<bool(std::uint64_t decoded)>;

    decode_progress(const CSzArEx& db, report on_progress);

    // Call before decoding block `folder`: reads within its packed bytes then
    // count as a share of its unpacked bytes.
    void begin_block(std::uint32_t folder);

    bool read_to(std::uint64_t position) override;

private:
    const CSzArEx& db_;
    report report_;
    std::uint64_t pack_start_ = 0;
    std::uint64_t pack_size_ = 0;
    std::uint64_t unpack_start_ = 0;
    std::uint64_t unpack_size_ = 0;
    std::uint64_t reported_ = 0;
};

}  // namespace tessary::install
