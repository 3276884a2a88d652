/*
 * Escapes control bytes one at a time, so that 0x1B comes out as the four characters \x1B.
 */
#include "common/terminal_safe.hpp"

namespace tessary::install {

std::string terminal_safe(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned first, because a signed UTF-8 byte would be negative and fall below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
    return out;
}

}  // namespace tessary::install
