/*
 * Checks the list of installed archives both as a file in a tree and as a list in memory. The file
 * tests compare exact bytes on the way out and parsed entries on the way in. The failure tests
 * first put an old list in place or block its path, then check the result, the message and what is
 * left on disk. The edit tests touch no files.
 */
#include "tree/installed_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/file_faults.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using testing::read_bytes;
using testing::scratch_dir;
using testing::write_bytes;

TEST(installed_list_file, missing_file_reads_empty_and_empty_list_writes_empty_file) {
    scratch_dir tree;
    EXPECT_TRUE(read_installed(tree.path()).empty());
    std::string error;
    ASSERT_TRUE(write_installed(tree.path(), {}, error)) << error;
    EXPECT_EQ(read_bytes(installed_list_path(tree.path())), "");
}

TEST(installed_list_file, round_trip_keeps_order_and_empty_digests) {
    scratch_dir tree;
    // The names are not in alphabetical order and one digest has mixed case, so sorting or case
    // folding would show. An entry without a digest is written as the bare name, with no space
    // after it.
    const installed_list list{{"zlib-1.3.1-2.7z", "AbC123"}, {"sub/bare.7z", ""}, {"a.7z", "ff"}};
    std::string error;
    ASSERT_TRUE(write_installed(tree.path(), list, error)) << error;
    EXPECT_EQ(read_bytes(installed_list_path(tree.path())), "zlib-1.3.1-2.7z AbC123\nsub/bare.7z\na.7z ff\n");
    EXPECT_EQ(read_installed(tree.path()), list);
    EXPECT_FALSE(std::filesystem::exists(tree.path() / "installed.list.tmp"));
}

TEST(installed_list_file, reader_tolerates_crlf_blank_lines_and_extra_fields) {
    scratch_dir tree;
    // The third line holds only blanks and gives no entry. In the fourth the leading spaces are
    // skipped, a tab separates the fields and everything after "22" is dropped. The last line
    // counts although no newline ends it.
    write_bytes(installed_list_path(tree.path()),
                "a.7z 11\r\n\r\n   \t\r\n  b.7z\t22 extra fields\r\nc.7z\r\nd.7z 44");
    const installed_list expected{{"a.7z", "11"}, {"b.7z", "22"}, {"c.7z", ""}, {"d.7z", "44"}};
    EXPECT_EQ(read_installed(tree.path()), expected);
}

TEST(installed_list_file, reader_keeps_duplicates) {
    scratch_dir tree;
    write_bytes(installed_list_path(tree.path()), "a.7z 1\na.7z 2\n");
    // Both entries stay, in file order; the reader does not let the later one replace the earlier.
    const installed_list expected{{"a.7z", "1"}, {"a.7z", "2"}};
    EXPECT_EQ(read_installed(tree.path()), expected);
}

TEST(installed_list_file, failed_write_leaves_previous_file_intact) {
    scratch_dir tree;
    // The writer ends lines with a bare newline, so the \r\n here would be lost if the old entries
    // were read and written back. Equal bytes at the end show that the file was not touched.
    const std::string previous = "old.7z 00\r\nkept.7z\n";
    write_bytes(installed_list_path(tree.path()), previous);
    // A directory where the temporary file should go makes the write fail.
    std::filesystem::create_directories(tree.path() / "installed.list.tmp" / "inside");

    std::string error;
    EXPECT_FALSE(write_installed(tree.path(), {{"new.7z", "11"}}, error));
    EXPECT_EQ(error, "cannot write " + path_text(installed_list_path(tree.path())));
    EXPECT_EQ(read_bytes(installed_list_path(tree.path())), previous);
}

TEST(installed_list_file, write_error_after_open_is_reported_and_nothing_replaced) {
    scratch_dir tree;
    const std::string previous = "old.7z 00\n";
    write_bytes(installed_list_path(tree.path()), previous);
    // A link left at the temporary name is replaced, never written through.
    write_bytes(tree.path() / "victim", "keep");
    std::filesystem::create_symlink(tree.path() / "victim", tree.path() / "installed.list.tmp");
    testing::injected_fault full(file_operation::write, 1, std::errc::no_space_on_device);

    std::string error;
    EXPECT_FALSE(write_installed(tree.path(), {{"new.7z", "11"}}, error));
    EXPECT_EQ(error, "cannot write " + path_text(installed_list_path(tree.path())));
    EXPECT_EQ(read_bytes(installed_list_path(tree.path())), previous);
    // Following the link would have changed this file instead of a temporary one.
    EXPECT_EQ(read_bytes(tree.path() / "victim"), "keep");
}

TEST(installed_list_file, failed_rename_reports_and_cleans_up) {
    scratch_dir tree;
    // installed.list itself is a non-empty directory: nothing can replace it.
    std::filesystem::create_directories(tree.path() / "installed.list" / "x");
    std::string error;
    // The obstacle is at the final name, so the new text can be written and only putting it in
    // place fails. The temporary file must then be removed.
    EXPECT_FALSE(write_installed(tree.path(), {{"new.7z", "11"}}, error));
    EXPECT_EQ(error, "cannot write " + path_text(installed_list_path(tree.path())));
    EXPECT_FALSE(std::filesystem::exists(tree.path() / "installed.list.tmp"));
}

TEST(installed_list_file, every_failing_file_call_gives_the_same_message_and_keeps_the_old_list) {
    scratch_dir tree;
    const std::string previous = "old.7z 00\n";
    // Goes through the steps of a write in turn, from creating the temporary file to renaming it
    // over the list, and expects the same outcome whichever one fails.
    for (const file_operation operation :
         {file_operation::create, file_operation::write, file_operation::close, file_operation::rename}) {
        SCOPED_TRACE(static_cast<int>(operation));
        // Put back in each round, so a round does not depend on what the one before left behind.
        write_bytes(installed_list_path(tree.path()), previous);
        testing::injected_fault fault(operation, 1);
        std::string error;
        EXPECT_FALSE(write_installed(tree.path(), {{"new.7z", "11"}}, error));
        // Shows that the injected fault was reached; a failure from some other cause would
        // otherwise pass the check below it.
        EXPECT_EQ(fault.calls(), 1);
        EXPECT_EQ(error, "cannot write " + path_text(installed_list_path(tree.path())));
        EXPECT_EQ(read_bytes(installed_list_path(tree.path())), previous);
        EXPECT_FALSE(std::filesystem::exists(tree.path() / "installed.list.tmp"));
    }
}

TEST(installed_list_edit, upsert_replaces_in_place_or_appends) {
    installed_list list{{"a.7z", "1"}, {"b.7z", "2"}, {"c.7z", "3"}};
    // "b.7z" is present, so it keeps second place and its digest "2" is overwritten, even by an
    // empty one. "d.7z" is absent and goes to the end.
    upsert_installed(list, "b.7z", "");
    upsert_installed(list, "d.7z", "4");
    const installed_list expected{{"a.7z", "1"}, {"b.7z", ""}, {"c.7z", "3"}, {"d.7z", "4"}};
    EXPECT_EQ(list, expected);
}

TEST(installed_list_edit, erase_removes_every_copy_and_keeps_order) {
    installed_list list{{"a.7z", "1"}, {"b.7z", "2"}, {"c.7z", "3"}, {"b.7z", "4"}};
    // Both entries of "b.7z" go, at positions two and four. Erasing a name that is not in the list
    // changes nothing.
    erase_installed(list, "b.7z");
    erase_installed(list, "missing.7z");
    const installed_list expected{{"a.7z", "1"}, {"c.7z", "3"}};
    EXPECT_EQ(list, expected);
}

TEST(installed_list_edit, find_is_exact) {
    // With two entries of the same name the first is returned, here digest "1". Case matters, and
    // the prefix "a.7" finds nothing, which is reported as a null pointer.
    const installed_list list{{"a.7z", "1"}, {"A.7z", "2"}, {"a.7z", "3"}};
    ASSERT_NE(find_installed(list, "a.7z"), nullptr);
    EXPECT_EQ(find_installed(list, "a.7z")->sha256, "1");
    EXPECT_EQ(find_installed(list, "A.7z")->sha256, "2");
    EXPECT_EQ(find_installed(list, "a.7"), nullptr);
}

}  // namespace
}  // namespace tessary::install
