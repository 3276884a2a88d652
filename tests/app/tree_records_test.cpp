// The records a command keeps while it changes the tree: what they say at
// each moment, what reaches installed.list and when, and what an
// interruption writes.
#include "app/tree_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_system.hpp"
#include "common/interrupted_run.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// Drives tree_records directly against a scratch tree, with no installer process, and compares its
// list in memory with the text of installed.list. Removals reach the disk at once, while unpacks
// wait for write() or for tidy_interrupted_run(), which finds the live records without being
// handed them.
struct records_fixture {
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";

    records_fixture() { fs::create_directories(tree); }
    std::string on_disk() const {
        return fs::exists(installed_list_path(tree)) ? read_file(installed_list_path(tree)) : "<none>";
    }
};

TEST(tree_records, a_removal_is_on_the_disk_before_it_starts_and_an_unpack_once_done) {
    records_fixture t;
    // c has no digest, so its line in the file is the path alone.
    tree_records records(t.tree, {{"a.7z", "1"}, {"b.7z", "2"}, {"c.7z", ""}});

    ASSERT_TRUE(records.removing("b.7z"));
    EXPECT_EQ(t.on_disk(), "a.7z 1\nc.7z\n") << "a killed removal never claims b";
    ASSERT_TRUE(records.removing("x.7z")) << "an archive without a record has nothing to write";

    // Replaced: b comes back to its place with its new digest; d is new.
    records.unpacked("d.7z", "4");
    // b was second in the starting list and returns between a and c, although d was unpacked
    // before it.
    records.unpacked("b.7z", "22");
    records.unpacked("c.7z", "3");
    EXPECT_EQ(records.list(), (installed_list{{"a.7z", "1"}, {"b.7z", "22"}, {"c.7z", "3"}, {"d.7z", "4"}}));
    EXPECT_EQ(t.on_disk(), "a.7z 1\nc.7z\n") << "unpacks are written with the rest";

    std::string error;
    ASSERT_TRUE(records.write(error)) << error;
    EXPECT_EQ(t.on_disk(), "a.7z 1\nb.7z 22\nc.7z 3\nd.7z 4\n");
}

TEST(tree_records, an_interruption_writes_them_as_they_stand_and_only_when_changed) {
    records_fixture t;
    {
        tree_records records(t.tree, {{"a.7z", "1"}});
        tidy_interrupted_run();
        EXPECT_EQ(t.on_disk(), "<none>") << "nothing changed, nothing written";
    }
    {
        tree_records records(t.tree, {{"a.7z", "1"}});
        records.unpacked("b.7z", "2");
        tidy_interrupted_run();
        EXPECT_EQ(t.on_disk(), "a.7z 1\nb.7z 2\n");
    }
    fs::remove(installed_list_path(t.tree));
    {
        tree_records records(t.tree, {});
        records.unpacked("c.7z", "3");
    }
    tidy_interrupted_run();
    EXPECT_EQ(t.on_disk(), "<none>") << "records gone with their command are not written";
}

// The records name payload files only once those are on the disk: here one
// flush of the volume before installed.list is written (Windows flushes each
// file as it is closed instead), and a failed flush leaves installed.list as
// it was.
TEST(tree_records, the_payload_reaches_the_disk_before_the_records_that_name_it) {
    records_fixture t;
    std::vector<std::string> calls;
    const auto watch = [&](file_operation operation, const fs::path& path) -> std::error_code {
        if (operation == file_operation::flush_volume && path == t.tree) calls.push_back("flush payload");
        if (operation == file_operation::rename && path.filename() == "installed.list.tmp") calls.push_back("list");
        return {};
    };
    const file_fault_hook previous = set_file_fault_hook(watch);
    tree_records records(t.tree, {{"a.7z", "1"}});
    std::string error;

    records.unpacked("b.7z", "2");
    ASSERT_TRUE(records.write(error)) << error;
    ASSERT_TRUE(records.removing("a.7z"));
    ASSERT_TRUE(records.write(error)) << error;
    EXPECT_EQ(calls, (std::vector<std::string>{"flush payload", "list", "list", "list"}))
        << "removals and rewrites add no payload to flush";

    records.unpacked("c.7z", "3");
    (void)set_file_fault_hook([&](file_operation operation, const fs::path&) -> std::error_code {
        if (operation == file_operation::flush_volume) return std::make_error_code(std::errc::io_error);
        return {};
    });
    EXPECT_FALSE(records.write(error));
    EXPECT_EQ(error, "cannot write " + installed_list_path(t.tree).string());
    EXPECT_EQ(t.on_disk(), "b.7z 2\n") << "c is not named while its files may be lost";
    (void)set_file_fault_hook(previous);
}

TEST(tree_records, a_removal_that_cannot_be_recorded_is_refused) {
    records_fixture t;
    fs::create_directories(installed_list_path(t.tree) / "blocked");  // a directory where the list goes
    tree_records records(t.tree, {{"a.7z", ""}});
    const status begun = records.removing("a.7z");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "cannot write " + installed_list_path(t.tree).string());
    EXPECT_EQ(records.list(), (installed_list{{"a.7z", ""}})) << "its removal never began";
}

// A batch leaves in one write; what its stop left out comes back in place,
// and an archive never recorded does not appear.
TEST(tree_records, a_batch_leaves_at_once_and_what_it_left_out_comes_back) {
    records_fixture t;
    tree_records records(t.tree, {{"a.7z", "1"}, {"b.7z", "2"}, {"c.7z", "3"}});
    records.follow_order({{"a.7z", "1"}, {"n.7z", "9"}, {"b.7z", "2"}, {"c.7z", "3"}});
    ASSERT_TRUE(records.removing(std::vector<std::string>{"a.7z", "b.7z", "n.7z"}));
    EXPECT_EQ(t.on_disk(), "c.7z 3\n");
    records.not_removed("b.7z");
    records.not_removed("n.7z");
    EXPECT_EQ(records.list(), (installed_list{{"b.7z", "2"}, {"c.7z", "3"}}));
    records.unpacked("n.7z", "9");
    EXPECT_EQ(records.list(), (installed_list{{"n.7z", "9"}, {"b.7z", "2"}, {"c.7z", "3"}}))
        << "in the place the planned order gives it";
}

}  // namespace
}  // namespace tessary::install
