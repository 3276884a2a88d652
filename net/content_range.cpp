/*
 * Parses a Content-Range value such as "bytes 500-999/1000" into first, last and an optional
 * total. Anything malformed or inconsistent gives no result at all, so a caller never sees a
 * half-filled range.
 */
#include "net/content_range.hpp"

#include <charconv>

namespace tessary::install {
namespace {

// Digits only, the whole of `text`, within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets error, and trailing characters leave end short of the text, so "12x" is
    // refused rather than read as 12.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool unit_is_bytes(std::string_view unit) {
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        // Folds ASCII capitals only, so "Bytes" matches whatever the locale.
        const char c = unit[i] >= 'A' && unit[i] <= 'Z' ? static_cast<char>(unit[i] - 'A' + 'a') : unit[i];
        if (c != bytes[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<content_range> parse_content_range(std::string_view field) {
    const std::size_t space = field.find(' ');
    if (space == std::string_view::npos || !unit_is_bytes(field.substr(0, space))) return std::nullopt;
    const std::string_view byte_range = field.substr(space + 1);
    const std::size_t dash = byte_range.find('-');
    const std::size_t slash = byte_range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;

    const auto first = number(byte_range.substr(0, dash));
    const auto last = number(byte_range.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    content_range range{*first, *last, std::nullopt};
    const std::string_view total = byte_range.substr(slash + 1);
    if (total != "*") {
        range.total = number(total);
        // Last is inclusive, so with a total of 1000 it can be at most 999. A total of "*" leaves
        // range.total empty.
        if (!range.total || range.last >= *range.total) return std::nullopt;
    }
    return range;
}

}  // namespace tessary::install
