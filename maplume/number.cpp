/*
 * Converts number tokens to unsigned 64-bit values, refusing an overflow before it happens instead
 * of wrapping.
 */
#include "maplume/number.hpp"

namespace maplume {

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::uint64_t> to_uint64(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // A bare "0x" is too short for this branch and fails in the decimal loop at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (char c : text.substr(2)) {
            const int digit = hex_digit(c);
            if (digit < 0) return std::nullopt;
            if (value >> 60 != 0) return std::nullopt;  // a 65th significant bit
            value = value << 4 | static_cast<std::uint64_t>(digit);
        }
        return value;
    }
    constexpr std::uint64_t max = UINT64_MAX;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit <= max without overflowing: after 1844674407370955161 a 5
        // passes and a 6 is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t u64_or_zero(const value_t& value) noexcept {
    if (value.kind != value_kind::integer) return 0;
    // The reader also labels tokens such as -5 as integer; to_uint64 refuses the sign, so they
    // read as 0.
    return to_uint64(value.text).value_or(0);
}

}  // namespace maplume
