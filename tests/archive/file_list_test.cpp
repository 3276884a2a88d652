#include "archive/file_list.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(file_list, control_bytes_anywhere_make_the_whole_list_invalid) {
    struct row {
        std::string text;
        std::string error;  // empty: valid
    };
    const row rows[] = {
        {"bin/a.dll\nlib/b.lib\n", ""},
        {"caf\xC3\xA9.txt\n", ""},
        {std::string("bin/a.dll\ninstalled.list\0\n", 26), "invalid file list in p.7z: control character in line 2"},
        {".lock\x01\n", "invalid file list in p.7z: control character in line 1"},
        {"a\n\nb\tc\n", "invalid file list in p.7z: control character in line 3"},
        {"a\r\n", "invalid file list in p.7z: control character in line 1"},
        {"meta-x\x7F\n", "invalid file list in p.7z: control character in line 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto parsed = parse_file_list(r.text, "p.7z");
        EXPECT_EQ(parsed ? std::string() : parsed.error(), r.error);
    }
}

TEST(file_list, keeps_lines_byte_for_byte_without_empty_and_meta_lines) {
    const auto parsed = parse_file_list("meta-info.json\nbin/a.dll\n\nshare/ x \nlast", "p.7z");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (std::vector<std::string>{"bin/a.dll", "share/ x ", "last"}));
}

}  // namespace
}  // namespace tessary::install
