#include "sevenz/lzma2_parts.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessary::install {
namespace {

// Chunk headers are read through a window of this many packed bytes: a
// stream of tiny chunks has hundreds of headers in each.
constexpr std::size_t header_window = 4096;

class header_reader {
public:
    header_reader(const packed_reader& read, std::uint64_t packed_size) : read_(read), packed_size_(packed_size) {}

    // Up to `size` bytes at `at`, fewer only where the stream ends; false when they cannot be read.
    bool get(std::uint64_t at, Byte* out, std::size_t size) {
        if (at < window_at_ || at + size > window_at_ + window_size_) {
            window_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(header_window, packed_size_ - at));
            window_at_ = at;
            if (window_size_ < size || !read_(at, window_.data(), window_size_)) return false;
        }
        std::memcpy(out, window_.data() + (at - window_at_), size);
        return true;
    }

private:
    const packed_reader& read_;
    const std::uint64_t packed_size_;
    std::array<Byte, header_window> window_{};
    std::uint64_t window_at_ = 0;
    std::size_t window_size_ = 0;
};

}  // namespace

std::vector<lzma2_part> split_lzma2(const packed_reader& read, std::uint64_t packed_size,
                                    std::uint64_t unpacked_size, std::uint64_t max_part, std::uint64_t min_part) {
    // However the stream is cut, its parts stay few.
    min_part = std::max(min_part, unpacked_size / most_lzma2_parts + 1);
    header_reader headers(read, packed_size);
    std::vector<lzma2_part> parts;
    std::uint64_t at = 0;
    std::uint64_t decoded = 0;
    for (;;) {
        if (at >= packed_size) return {};  // no end mark
        Byte h[6] = {};
        const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, packed_size - at));
        if (!headers.get(at, h, got)) return {};
        const Byte control = h[0];
        if (control == 0) {
            if (at + 1 != packed_size || parts.empty() || decoded != unpacked_size) return {};
            parts.back().packed_size = packed_size - parts.back().packed_at;
            parts.back().last = true;
            break;
        }
        // A stored chunk (1 resets the dictionary, 2 does not), or an LZMA
        // chunk whose top bits say what it resets: 3 the dictionary too, 2
        // and 3 come with new properties.
        std::uint64_t header = 0;
        std::uint64_t data = 0;
        std::uint64_t out = 0;
        bool reset = false;
        if (control == 1 || control == 2) {
            header = 3;
            data = out = ((std::uint64_t{h[1]} << 8) | h[2]) + 1;
            reset = control == 1;
        } else if (control >= 0x80) {
            header = control >= 0xC0 ? 6 : 5;
            out = ((std::uint64_t{control & 0x1Fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
            data = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
            reset = control >= 0xE0;
        } else {
            return {};
        }
        if (got < header || header + data > packed_size - at) return {};
        if (parts.empty() && !reset) return {};
        // A reset close after the last cut stays inside the part.
        if (reset && (parts.empty() || parts.back().unpacked_size >= min_part)) {
            if (!parts.empty()) parts.back().packed_size = at - parts.back().packed_at;
            parts.push_back({at, 0, decoded, 0, false});
        }
        parts.back().unpacked_size += out;
        decoded += out;
        if (parts.back().unpacked_size > max_part || decoded > unpacked_size) return {};
        at += header + data;
    }
    if (parts.size() < 2) return {};
    return parts;
}

}  // namespace tessary::install
