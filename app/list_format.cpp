/*
 * Lays out the package table as plain text. row_of turns an index entry into escaped cells,
 * measure_columns finds the widths those cells need, and format_row pads them and wraps the
 * description beneath its own column. The header goes through format_row like any entry, so the
 * columns line up only if every row is given the same widths.
 */
#include "app/list_format.hpp"

#include <algorithm>

#include "common/terminal_safe.hpp"

namespace tessary::install {
namespace {

void append_cell(std::string& line, std::string_view text, std::size_t width) {
    line += text;
    // The test keeps the unsigned subtraction from wrapping; a longer cell is kept whole and
    // pushes the rest to the right. "name" in a width of 6 gets two spaces of padding and then the
    // two that separate columns.
    if (text.size() < width) line.append(width - text.size(), ' ');
    line += "  ";
}

}  // namespace

list_row header_row() noexcept { return {"name", "version", "revision", "type", "description"}; }

list_row row_of(const repository_entry& entry) noexcept {
    return {terminal_safe(entry.name.str()), terminal_safe(entry.version.str()),
            terminal_safe(entry.revision.str()), terminal_safe(entry.artifact.str()),
            terminal_safe(entry.description.str())};
}

list_columns measure_columns(const repository_index& index) noexcept {
    list_columns columns;
    for (const repository_entry& entry : index.archives) {
        // Measured after escaping, because an escaped control byte can take more room than the
        // original.
        const list_row row = row_of(entry);
        columns.name = std::max(columns.name, row.name.size());
        columns.version = std::max(columns.version, row.version.size());
        columns.revision = std::max(columns.revision, row.revision.size());
        columns.type = std::max(columns.type, row.type.size());
    }
    return columns;
}

std::size_t description_width(std::optional<std::size_t> terminal_width, std::size_t indent) noexcept {
    // Equality counts as no room, and the test also keeps the subtraction from wrapping. A width
    // of 80 with an indent of 31 leaves 49.
    if (!terminal_width || *terminal_width <= indent) return 0;
    return *terminal_width - indent;
}

// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> wrap_description(std::string_view text, std::size_t width) {
    std::vector<std::string_view> pieces;
    if (width == 0 || text.size() <= width) {
        pieces.push_back(text);
        return pieces;
    }
    std::string_view rest = text;
    while (rest.size() > width) {
        std::size_t space = 0;
        // Index 0 is left out, so a piece is never empty and 0 can stand for "no space found". For
        // "abc def ghi" and width 8 the search starts at 7, finds the space there, and gives "abc
        // def" and then "ghi".
        for (std::size_t at = width - 1; at >= 1; --at) {
            if (rest[at] == ' ') {
                space = at;
                break;
            }
        }
        if (space == 0) {
            pieces.push_back(rest.substr(0, width));
            rest.remove_prefix(width);
            continue;
        }
        pieces.push_back(rest.substr(0, space));
        const std::size_t next = rest.find_first_not_of(' ', space);
        // If only spaces remain, `rest` becomes empty, which ends the loop and adds no blank last
        // piece.
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    }
    if (!rest.empty()) pieces.push_back(rest);
    return pieces;
}

std::string format_row(const list_row& row, const list_columns& columns, std::size_t width) {
    const std::vector<std::string_view> pieces = wrap_description(row.description, width);
    std::string lines;
    append_cell(lines, row.name, columns.name);
    append_cell(lines, row.version, columns.version);
    append_cell(lines, row.revision, columns.revision);
    append_cell(lines, row.type, columns.type);
    // front() is valid because wrap_description returns at least one piece, even for an empty
    // description.
    lines += pieces.front();
    lines += '\n';
    const std::string indent(columns.indent(), ' ');
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        lines += indent;
        lines += pieces[i];
        lines += '\n';
    }
    return lines;
}

}  // namespace tessary::install
