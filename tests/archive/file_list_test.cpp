#include "archive/file_list.hpp"

#include <gtest/gtest.h>

#include "common/file_system.hpp"
#include "tests/support/scratch_dir.hpp"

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
        const auto parsed = parse_file_list(r.text, "p.7z", {}, name_matching::exact);
        EXPECT_EQ(parsed ? std::string() : parsed.error(), r.error);
    }
}

// Windows opens a stream for "name:stream" and a device for CON or nul.txt in
// any directory: such a line could never name a file the archive put there.
TEST(file_list, streams_and_device_names_are_invalid_under_the_windows_rules) {
    struct row {
        std::string text;
        std::string windows_error;  // empty: valid
    };
    // The name before the first dot is compared, ignoring case and trailing spaces, in directories
    // as well as file names: "prn .log" and "com1/x" both fail, while com10 and lpt0.log pass. The
    // last row is COM followed by a superscript one in UTF-8, which Windows also reserves.
    const row rows[] = {
        {"bin/console.exe\nlib/nul-free.txt\ncom10\nlpt0.log\nCONFIG\naux_x\n", ""},
        {"a\nbin/libgreet.dll::$DATA\n", "invalid file list in p.7z: colon in line 2"},
        {"C:\\Windows\\x.dll\n", "invalid file list in p.7z: colon in line 1"},
        {"CON\n", "invalid file list in p.7z: device name in line 1"},
        {"bin/nul.txt\n", "invalid file list in p.7z: device name in line 1"},
        {"x\nAux.\n", "invalid file list in p.7z: device name in line 2"},
        {"prn .log\n", "invalid file list in p.7z: device name in line 1"},
        {"com1/x\n", "invalid file list in p.7z: device name in line 1"},
        {"share\\LPT9.tar.gz\n", "invalid file list in p.7z: device name in line 1"},
        {"COM\xC2\xB9\n", "invalid file list in p.7z: device name in line 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto windows = parse_file_list(r.text, "p.7z", {}, name_matching::windows);
        EXPECT_EQ(windows ? std::string() : windows.error(), r.windows_error);
        EXPECT_TRUE(parse_file_list(r.text, "p.7z", {}, name_matching::exact)) << "POSIX names stay as they were";
    }
}

TEST(file_list, a_list_over_its_ceilings_is_refused_naming_the_archive_and_the_limit) {
    // Both ceilings are inclusive: 12 bytes or 3 lines pass, 13 bytes or 4 lines fail.
    const file_list_limits small{.max_bytes = 12, .max_lines = 3};
    EXPECT_TRUE(parse_file_list("a\n\nc", "p.7z", small));
    EXPECT_TRUE(parse_file_list("abcdefghijkl", "p.7z", small));
    EXPECT_EQ(parse_file_list("abcdefghijklm", "p.7z", small).error(), "invalid file list in p.7z: larger than 12 bytes");
    // Empty lines count: they cost a pass each all the same.
    EXPECT_EQ(parse_file_list("a\n\n\n\n", "p.7z", small).error(), "invalid file list in p.7z: more than 3 lines");
    // This text is exactly 12 bytes, so only the line ceiling can refuse it, and the meta- line
    // counts towards it.
    EXPECT_EQ(parse_file_list("meta-a\nb\nc\nd", "q.7z", small).error(), "invalid file list in q.7z: more than 3 lines");

    const file_list_limits defaults;
    EXPECT_EQ(defaults.max_bytes, 64u << 20);
    EXPECT_EQ(defaults.max_lines, 1'000'000u);
}

TEST(file_list, keeps_lines_byte_for_byte_without_empty_and_meta_lines) {
    const auto parsed = parse_file_list("meta-info.json\nbin/a.dll\n\nshare/ x \nlast", "p.7z");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (std::vector<std::string>{"bin/a.dll", "share/ x ", "last"}));
}

// A new list is needed only once a record names the archive, and the one
// payload flush before that makes it durable (on Windows it is flushed as it
// is closed, as payload files are there); a list that replaces one is
// flushed with its rename at once.
TEST(file_list, a_new_list_waits_for_the_payload_flush_and_a_replacing_one_is_flushed_at_once) {
    testing::scratch_dir tree;
    int flushes = 0;
    const file_fault_hook previous = set_file_fault_hook([&](file_operation operation, const std::filesystem::path&) {
        if (operation == file_operation::flush) ++flushes;
        return std::error_code{};
    });
    const bool kept = static_cast<bool>(keep_file_list_text(tree.path(), "p.7z", std::string("bin/a.dll\n")));
    const int first = flushes;
    const bool replaced = static_cast<bool>(keep_file_list_text(tree.path(), "p.7z", std::string("bin/b.dll\n")));
    set_file_fault_hook(previous);
    ASSERT_TRUE(kept && replaced);
#ifdef _WIN32
    EXPECT_EQ(first, 1);
#else
    EXPECT_EQ(first, 0);
#endif
    EXPECT_EQ(flushes - first, 2) << "the file and its directory";
    const auto listed = installed_file_list(tree.path(), "p.7z", "");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, std::vector<std::string>{"bin/b.dll"});
}

}  // namespace
}  // namespace tessary::install
