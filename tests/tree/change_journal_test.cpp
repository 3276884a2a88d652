// The journal of a change: read back as written, and only when whole.
#include "tree/change_journal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/file_faults.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

struct journal_fixture {
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    planned_change change{{{"tool-1.7z", "aa", {"bin/tool.exe", "share/tool dir/a b.txt"}}, {"empty.7z", "", {}}},
                          {"tool-2.7z", "same.7z"},
                          {{"other.7z", ""}, {"same.7z", "cc"}, {"tool-2.7z", "bb"}}};

    journal_fixture() { fs::create_directories(tree); }
};

TEST(change_journal, reads_back_what_was_written_and_goes_when_dropped) {
    journal_fixture t;
    EXPECT_FALSE(read_change_journal(t.tree));
    ASSERT_TRUE(write_change_journal(t.tree, t.change));
    const std::optional<planned_change> read = read_change_journal(t.tree);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->leaving.size(), 2u);
    EXPECT_EQ(read->leaving[0].archive, "tool-1.7z");
    EXPECT_EQ(read->leaving[0].sha256, "aa");
    EXPECT_EQ(read->leaving[0].files, t.change.leaving[0].files);
    EXPECT_TRUE(read->leaving[1].files.empty());
    EXPECT_EQ(read->arriving, t.change.arriving);
    EXPECT_EQ(read->records, t.change.records);
    EXPECT_FALSE(fs::exists(change_journal_path(t.tree).string() + ".tmp"));

    drop_change_journal(t.tree);
    EXPECT_FALSE(fs::exists(change_journal_path(t.tree)));
}

// It is renamed into place whole, so anything else there was not written by
// a run of this installer: there is nothing to finish.
TEST(change_journal, anything_but_a_whole_journal_reads_as_none) {
    journal_fixture t;
    ASSERT_TRUE(write_change_journal(t.tree, t.change));
    const std::string whole = read_file(change_journal_path(t.tree));
    const std::string cases[] = {
        whole.substr(0, whole.size() - 1),  // cut short
        whole.substr(0, whole.size() - 2),  // no end entry
        whole + "x",                         // something after the end
        "tessary-changes 2" + whole.substr(17),
        std::string("tessary-changes 1\0f lone file\0e\0", 33),  // a file with no archive
        "",
    };
    for (const std::string& text : cases) {
        write_file(change_journal_path(t.tree), text);
        EXPECT_FALSE(read_change_journal(t.tree)) << text;
    }
}

TEST(change_journal, a_failed_write_leaves_no_journal) {
    journal_fixture t;
    const testing::injected_fault fault(file_operation::rename, 1);
    EXPECT_EQ(write_change_journal(t.tree, t.change).error(),
              "cannot write " + path_text(change_journal_path(t.tree)));
    EXPECT_FALSE(read_change_journal(t.tree));
}

}  // namespace
}  // namespace tessary::install
