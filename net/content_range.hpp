#pragma once
// The Content-Range of a partial answer: which bytes of the whole its body holds.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::install {

struct content_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;                // inclusive
    std::optional<std::uint64_t> total;    // none when the server wrote "*"
};

// Reads "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); nullopt for anything
// else, including a range that runs backwards or past its total.
std::optional<content_range> parse_content_range(std::string_view field);

}  // namespace tessary::install
