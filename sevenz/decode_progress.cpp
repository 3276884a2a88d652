#include "sevenz/decode_progress.hpp"

#include <algorithm>
#include <utility>

namespace tessary::install {

decode_progress::decode_progress(const CSzArEx& db, report on_progress) : db_(db), report_(std::move(on_progress)) {}

void decode_progress::begin_block(std::uint32_t folder) {
    const CSzAr& ar = db_.db;
    const std::uint64_t first = ar.PackPositions[ar.FoStartPackStreamIndex[folder]];
    pack_start_ = db_.dataPos + first;
    pack_size_ = ar.PackPositions[ar.FoStartPackStreamIndex[folder + 1]] - first;
    unpack_start_ = db_.UnpackPositions[db_.FolderToFile[folder]];
    unpack_size_ = SzAr_GetFolderUnpackSize(&db_.db, folder);
}

bool decode_progress::read_to(std::uint64_t position) {
    if (pack_size_ == 0 || position <= pack_start_) return report_(std::max(reported_, unpack_start_));
    const std::uint64_t read = position - pack_start_ < pack_size_ ? position - pack_start_ : pack_size_;
    // The look-ahead reads past what is decoded, so the estimate runs a little
    // ahead; it stays within the block.
    const auto share = static_cast<std::uint64_t>(static_cast<long double>(unpack_size_) * read / pack_size_);
    // A block with several packed streams is read back and forth; the
    // estimate keeps to the furthest point.
    reported_ = std::max(reported_, unpack_start_ + share);
    return report_(reported_);
}

}  // namespace tessary::install
