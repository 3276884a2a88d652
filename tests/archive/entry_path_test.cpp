/*
 * Pins down how entry names from an archive become relative paths, which names are refused, and
 * which count as metadata, using tables of literal names and no archive.
 */
#include "archive/entry_path.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(entry_path, accepts_relative_names_with_either_separator) {
    // Empty and single-dot components vanish, so ./a//b/ becomes a/b. Two dots matter only as a
    // whole component, which is why a..b/..c passes.
    const struct {
        const char* name;
        const char* generic;
    } cases[] = {
        {"file.txt", "file.txt"},
        {"bin/tool.exe", "bin/tool.exe"},
        {"bin\\tool.exe", "bin/tool.exe"},
        {"a\\b/c", "a/b/c"},
        {"./a//b/", "a/b"},
        {"a..b/..c", "a..b/..c"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto relative = entry_relative_path(c.name);
        ASSERT_TRUE(relative.ok()) << c.name << ": " << relative.error();
        EXPECT_EQ(relative->generic_string(), c.generic) << c.name;
        EXPECT_FALSE(relative->is_absolute()) << c.name;
    }
}

TEST(entry_path, refuses_names_that_leave_the_destination) {
    // A parent component is refused even where the path would end inside, as in a/.., and so is a
    // colon in any position.
    for (const char* name : {"../x", "/abs", "\\rooted", "a/../../b", "a\\..\\..\\b", "a/..", "..", "C:evil",
                             "C:\\windows\\x", "dir/file:stream"}) {
        auto relative = entry_relative_path(name);
        ASSERT_FALSE(relative.ok()) << name;
        EXPECT_NE(relative.error().find(name), std::string::npos) << relative.error();
    }
    // The explicit length keeps the NUL inside the view; a plain literal would end at a.
    auto with_nul = entry_relative_path(std::string_view("a\0b", 3));
    EXPECT_FALSE(with_nul.ok());
}

TEST(entry_path, narrows_only_ascii_names) {
    // 0x7f is the last unit accepted and 0x80 the first refused. One refused unit empties the
    // whole result.
    const std::uint16_t ascii[] = {'a', '/', 0x7f};
    EXPECT_EQ(narrow_ascii_name(ascii), "a/\x7f");
    const std::uint16_t latin[] = {'a', 0xe9};
    EXPECT_EQ(narrow_ascii_name(latin), "");
    const std::uint16_t edge[] = {0x80};
    EXPECT_EQ(narrow_ascii_name(edge), "");
}

TEST(entry_path, only_top_level_meta_files_are_metadata) {
    EXPECT_TRUE(is_top_level_meta("meta-info.json"));
    // The bare prefix is enough, but it must start the name, match in case and have no directory
    // before it.
    EXPECT_TRUE(is_top_level_meta("meta-"));
    EXPECT_FALSE(is_top_level_meta("sub/meta-x"));
    EXPECT_FALSE(is_top_level_meta("Meta-info.json"));
    EXPECT_FALSE(is_top_level_meta("xmeta-info.json"));
}

}  // namespace
}  // namespace tessary::install
