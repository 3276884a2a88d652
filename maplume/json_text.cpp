/*
 * Turns strings and unsigned integers into JSON text with the help of tables built at compile
 * time. Each write function fills exactly the number of bytes its size counterpart reports, with
 * no bounds check and no terminating NUL, so the caller must provide that much room first.
 */
#include "maplume/json_text.hpp"

#include <array>
#include <cstring>

namespace maplume::details {

namespace {

// Letter of the two-character escape for a byte; 0 where \u00XX is used.
constexpr std::array<char, 256> escape_letter = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    return t;
}();

// Bytes added by escaping: 0 plain, 1 for "\x", 5 for "\u00XX".
constexpr std::array<std::uint8_t, 256> escape_extra = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;
    // This loop must run second: it lowers control bytes that have a short escape, so 0x0A goes
    // from 5 to 1 while 0x0B stays at 5. Bytes from 0x80 up stay 0 and are copied unchanged.
    for (int c = 0; c < 256; ++c)
        if (escape_letter[c] != 0) t[c] = 1;
    return t;
}();

constexpr char hex_digits[] = "0123456789abcdef";

constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::array<std::uint64_t, 20> powers_of_ten = [] {
    std::array<std::uint64_t, 20> t{};
    std::uint64_t p = 1;
    for (auto& v : t) {
        v = p;
        p *= 10;  // wraps once after the last entry, which is never stored
    }
    return t;
}();

}  // namespace

std::size_t quoted_size(std::string_view text) noexcept {
    // The 2 covers the quotes. For the three bytes a, " and 0x01 the sum is 2 + 3 + 0 + 1 + 5 =
    // 11.
    std::size_t size = 2 + text.size();
    for (unsigned char c : text) size += escape_extra[c];
    return size;
}

char* write_quoted(char* out, std::string_view text) noexcept {
    *out++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* run = p;
        while (p != end && escape_extra[static_cast<unsigned char>(*p)] == 0) ++p;
        if (p != run) {
            std::memcpy(out, run, static_cast<std::size_t>(p - run));
            out += p - run;
        }
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        *out++ = '\\';
        // Of the bytes that stop a run, those without a letter are all below 0x20, so the first
        // two hex digits are fixed at 00.
        if (const char letter = escape_letter[c]; letter != 0) {
            *out++ = letter;
        } else {
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex_digits[c >> 4];
            *out++ = hex_digits[c & 0xF];
        }
    }
    *out++ = '"';
    return out;
}

std::size_t u64_size(std::uint64_t value) noexcept {
    // Count of entries <= value, found by binary search; at least one digit.
    std::size_t lo = 1, hi = powers_of_ten.size();
    // For 100, hi drops from 20 to 10, 5 and 3, then lo rises to 3, the digit count. Starting lo
    // at 1 gives 0 its single digit.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (value >= powers_of_ten[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

char* write_u64(char* out, std::uint64_t value) noexcept {
    const std::size_t size = u64_size(value);
    char* p = out + size;
    // Digits are stored from the right, two per division: 12345 stores 45, then 23, and leaves 1
    // for the branch below.
    while (value >= 100) {
        const auto pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        *--p = digit_pairs[pair + 1];
        *--p = digit_pairs[pair];
    }
    if (value >= 10) {
        const auto pair = static_cast<std::size_t>(value) * 2;
        *--p = digit_pairs[pair + 1];
        *--p = digit_pairs[pair];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return out + size;
}

}  // namespace maplume::details
