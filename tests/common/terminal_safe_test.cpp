/*
 * Checks, as a table of input and expected output, that terminal_safe spells control bytes out as
 * \xNN with upper-case hex digits, while printable ASCII and UTF-8 sequences come through
 * unchanged.
 */
#include "common/terminal_safe.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(terminal_safe, escapes_control_bytes_and_leaves_the_rest) {
    // The NUL row passes its length of 3, because a bare literal would end at the NUL and test
    // only "a".
    const std::pair<std::string, std::string> rows[] = {
        {"zlib 1.3", "zlib 1.3"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"\x1B]0;owned\x07name", "\\x1B]0;owned\\x07name"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\nline\r", "tab\\x09here\\x0Aline\\x0D"},
        {"del\x7F~", "del\\x7F~"},
        {"", ""},
    };
    for (const auto& [text, shown] : rows) EXPECT_EQ(terminal_safe(text), shown);
}

}  // namespace
}  // namespace tessary::install
