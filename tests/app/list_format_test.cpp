// The available-packages table: description wrapping as a table of cases,
// column widths and the rows built from them.
#include "app/list_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

struct wrap_case {
    std::size_t width;
    std::string description;
    std::vector<std::string_view> pieces;
};

TEST(WrapDescription, BreaksInsideTheWidthAndCutsLongWords) {
    const wrap_case cases[] = {
        {0, std::string(300, 'x') + " tail", {}},  // no terminal: never wrapped (filled below)
        {5, "abcde", {"abcde"}},
        {5, "", {""}},
        {10, "the quick brown fox", {"the quick", "brown fox"}},
        // The space at byte 5 is not a break; the earlier one at byte 2 is.
        {5, "ab cd efg", {"ab", "cd", "efg"}},
        // Only a space exactly at the width: a hard cut, the rest keeps its space.
        {5, "abcde fgh", {"abcde", " fgh"}},
        {4, "abcdefghij xy", {"abcd", "efgh", "ij", "xy"}},
        // A run of spaces at a break is dropped, also when it crosses the width.
        {4, "abc   def", {"abc", "def"}},
        // Trailing spaces never make an empty continuation line.
        {4, "abc      ", {"abc"}},
        // A leading space is not a break point.
        {3, " abcdef", {" ab", "cde", "f"}},
    };
    for (const wrap_case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " '" + c.description + "'");
        const std::vector<std::string_view> expected =
            c.pieces.empty() ? std::vector<std::string_view>{c.description} : c.pieces;
        EXPECT_EQ(wrap_description(c.description, c.width), expected);
    }
}

TEST(DescriptionWidth, NeedsATerminalWiderThanTheIndent) {
    EXPECT_EQ(description_width(std::nullopt, 31), 0u);
    EXPECT_EQ(description_width(31, 31), 0u);
    EXPECT_EQ(description_width(20, 31), 0u);
    EXPECT_EQ(description_width(32, 31), 1u);
    EXPECT_EQ(description_width(80, 31), 49u);
}

TEST(ListTable, ColumnsWidenForEveryRowIncludingTheHeader) {
    testing::catalog_builder catalog;
    catalog.add("a.7z").name("zlib").version("1.3").revision("1").artifact("lib");
    catalog.index.archives.back().description = catalog.text("compression library for the toolchain");
    catalog.add("b.7z").name("openssl-static").version("3.0.13").revision("12").artifact("dll");
    catalog.add("c.7z");  // every field missing

    const list_columns columns = measure_columns(catalog.index);
    EXPECT_EQ(columns.name, 14u);
    EXPECT_EQ(columns.version, 7u);
    EXPECT_EQ(columns.revision, 8u);
    EXPECT_EQ(columns.type, 4u);
    EXPECT_EQ(columns.indent(), 41u);

    std::string table = format_row(header_row(), columns, 20);
    for (const repository_entry& entry : catalog.index.archives) table += format_row(row_of(entry), columns, 20);
    const std::string indent(41, ' ');
    EXPECT_EQ(table,
              "name            version  revision  type  description\n"
              "zlib            1.3      1         lib   compression library\n" +
                  indent + "for the toolchain\n" +
              "openssl-static  3.0.13   12        dll   \n"
              "                                         \n");

    // Without a width the description stays on one line.
    EXPECT_EQ(format_row(row_of(catalog.index.archives[0]), columns, 0),
              "zlib            1.3      1         lib   compression library for the toolchain\n");
}

// A hostile index cannot drive the terminal: control bytes show escaped, the
// columns measure what is shown, UTF-8 passes.
TEST(ListTable, ControlBytesFromTheIndexAreShownEscaped) {
    testing::catalog_builder catalog;
    catalog.add("a.7z").name("evil\x1B[2J").version("1\x07").revision("1").artifact("lib");
    catalog.index.archives.back().description = catalog.text("caf\xC3\xA9\r\x7F");
    const list_columns columns = measure_columns(catalog.index);
    EXPECT_EQ(columns.name, 11u);
    EXPECT_EQ(format_row(row_of(catalog.index.archives[0]), columns, 0),
              "evil\\x1B[2J  1\\x07    1         lib   caf\xC3\xA9\\x0D\\x7F\n");
}

}  // namespace
}  // namespace tessary::install
