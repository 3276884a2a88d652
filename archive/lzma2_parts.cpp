/*
 * Walks the chunk headers of an LZMA2 stream without decoding data, opening a part at each
 * dictionary reset and adding the chunks that follow to it. The walk must reach the end mark with
 * both totals matching; otherwise the result is empty and the caller gets no cuts.
 */
#include "archive/lzma2_parts.hpp"

#include <algorithm>

namespace tessary::install {

std::vector<lzma2_part> split_lzma2(const packed_reader& read, std::uint64_t packed_size,
                                    std::uint64_t unpacked_size, std::uint64_t max_part) {
    std::vector<lzma2_part> parts;
    std::uint64_t at = 0;
    std::uint64_t decoded = 0;
    for (;;) {
        if (at >= packed_size) return {};  // no end mark
        Byte h[6] = {};
        // Fewer than six bytes may remain, as at the one-byte end mark; the check of got against
        // header below refuses a chunk header that is cut short.
        const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, packed_size - at));
        if (!read(at, h, got)) return {};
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
            // Sizes are stored minus one: control 0xE1 with h[1] = 0x00 and h[2] = 0xFF gives
            // 65536 + 255 + 1 = 65792 bytes.
            out = ((std::uint64_t{control & 0x1Fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
            data = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
            reset = control >= 0xE0;
        } else {
            return {};
        }
        if (got < header || header + data > packed_size - at) return {};
        if (parts.empty() && !reset) return {};
        if (reset) {
            // A part's packed length is known once the next reset, or the end mark, is reached.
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
