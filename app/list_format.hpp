#pragma once
// The available-packages table: column widths from the catalogue, and
// descriptions wrapped under their column. Pure text functions, so the
// layout is testable without a terminal.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/schema.hpp"

namespace tessary::install {

// Cells as printed: text from the index has its control bytes escaped.
struct list_row {
    std::string name;
    std::string version;
    std::string revision;
    std::string type;
    std::string description;
};

struct list_columns {
    std::size_t name = 4;
    std::size_t version = 7;
    std::size_t revision = 8;
    std::size_t type = 4;

    // Where descriptions start: four padded columns, two spaces after each.
    std::size_t indent() const noexcept { return name + version + revision + type + 8; }
};

// The header texts, as a row.
list_row header_row() noexcept;

// The fields of an index entry, as a row.
list_row row_of(const repository_entry& entry) noexcept;

// Header widths raised to the longest field of any entry (in bytes).
list_columns measure_columns(const repository_index& index) noexcept;

// Room for a description on a terminal `terminal_width` columns wide; 0 (no
// wrapping) without a terminal or when the indent leaves no room.
std::size_t description_width(std::optional<std::size_t> terminal_width, std::size_t indent) noexcept;

// Breaks at the rightmost space strictly inside the first `width` bytes,
// dropping the run of spaces there; a word longer than `width` is cut. Width 0
// never wraps. Always at least one piece (possibly empty).
std::vector<std::string_view> wrap_description(std::string_view text, std::size_t width);

// One row: the padded cells and the first piece, then each further piece
// under the description column. Every line ends with '\n'.
std::string format_row(const list_row& row, const list_columns& columns, std::size_t width);

}  // namespace tessary::install
