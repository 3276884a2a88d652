#include "archive/unpack_engine.hpp"

#include <gtest/gtest.h>

#include "tests/support/recording_observer.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// A tree with a package cache, and an observer that keeps every report.
struct unpack_fixture {
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    fs::path packages = package_cache_path(tree);
    testing::recording_observer progress;

    unpack_fixture() { fs::create_directories(packages); }
    void cache(const std::string& archive, const file_list& files) {
        ASSERT_TRUE(make_7z_from_files(packages / archive, files));
    }
    unpack_outcome unpack(const std::vector<std::string>& archives) {
        return unpack_archives(tree, archives, progress);
    }
    // The overall figure shown never runs past the grand total.
    void expect_figures_within_total() const {
        for (const testing::progress_record& r : progress.calls) {
            EXPECT_LE(r.bytes_done, r.bytes_total) << r.item;
            EXPECT_LE(r.item_done, r.item_total) << r.item;
        }
    }
};

TEST(unpack_engine, empty_list_succeeds_without_drawing) {
    unpack_fixture f;
    const unpack_outcome outcome = f.unpack({});
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.completed, 0u);
    EXPECT_TRUE(f.progress.calls.empty());
}

TEST(unpack_engine, unpacks_in_order_keeping_top_level_meta_files_inside) {
    unpack_fixture f;
    f.cache("old.7z", {{"bin/tool.exe", "old tool"}, {"share/only-old.txt", "stays"}});
    f.cache("new.7z", {{"meta-info.json", "{}"},
                       {"meta-files.txt", "bin/tool.exe\n"},
                       {"bin/tool.exe", "new tool!"},
                       {"sub/meta-x", "nested meta is payload"}});
    const unpack_outcome outcome = f.unpack({"old.7z", "new.7z"});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.completed, 2u);

    EXPECT_EQ(read_file(f.tree / "bin/tool.exe"), "new tool!");
    EXPECT_EQ(read_file(f.tree / "share/only-old.txt"), "stays");
    EXPECT_EQ(read_file(f.tree / "sub/meta-x"), "nested meta is payload");
    EXPECT_FALSE(fs::exists(f.tree / "meta-info.json"));
    EXPECT_FALSE(fs::exists(f.tree / "meta-files.txt"));

    // Weights are the unpacked sizes, meta files included, known up front.
    const std::uint64_t old_weight = 8 + 5;
    const std::uint64_t new_weight = 2 + 13 + 9 + 22;
    EXPECT_EQ(archive_weight(f.tree, "old.7z"), old_weight);
    EXPECT_EQ(archive_weight(f.tree, "new.7z"), new_weight);
    ASSERT_FALSE(f.progress.calls.empty());
    EXPECT_EQ(f.progress.calls.front().bytes_total, old_weight + new_weight);
    EXPECT_EQ(f.progress.calls.front().items_total, 2u);
    const testing::progress_record& last = f.progress.calls.back();
    EXPECT_EQ(last.items_done, 2u);
    EXPECT_EQ(last.bytes_done, old_weight + new_weight);
    EXPECT_EQ(last.item, "new.7z");
    EXPECT_FALSE(f.progress.running());
    f.expect_figures_within_total();
}

TEST(unpack_engine, stops_at_a_missing_archive_and_reports_how_far_it_got) {
    unpack_fixture f;
    f.cache("a.7z", {{"a.txt", "a"}});
    f.cache("c.7z", {{"c.txt", "c"}});
    const unpack_outcome outcome = f.unpack({"a.7z", "b.7z", "c.7z"});
    EXPECT_EQ(outcome.error, "missing archive: b.7z");
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_TRUE(fs::exists(f.tree / "a.txt"));
    EXPECT_FALSE(fs::exists(f.tree / "c.txt"));
    EXPECT_FALSE(f.progress.running()) << "the batch is finished before the error is shown";
    EXPECT_EQ(f.progress.calls.back().items_done, 1u);
    f.expect_figures_within_total();
}

TEST(unpack_engine, weightless_archives_still_count_as_items) {
    unpack_fixture f;
    f.cache("meta-only.7z", {{"meta-info.json", ""}});
    EXPECT_EQ(archive_weight(f.tree, "meta-only.7z"), 0u);
    EXPECT_EQ(archive_weight(f.tree, "absent.7z"), 0u);
    EXPECT_EQ(archive_weight(f.tree, "../escape.7z"), 0u);
    write_file(f.packages / "broken.7z", "twelve bytes");
    EXPECT_EQ(archive_weight(f.tree, "broken.7z"), 12u) << "an unreadable header weighs its file size";

    const unpack_outcome outcome = f.unpack({"meta-only.7z"});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    ASSERT_FALSE(f.progress.calls.empty());
    EXPECT_EQ(f.progress.calls.back().items_done, 1u);
    EXPECT_EQ(f.progress.calls.back().bytes_total, 0u);
    EXPECT_EQ(f.progress.calls.back().items_total, 1u);

    // An unreadable archive still gets its turn and fails with the reader's message.
    f.progress.calls.clear();
    const unpack_outcome broken = f.unpack({"meta-only.7z", "broken.7z"});
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(broken.completed, 1u);
    f.expect_figures_within_total();
}

}  // namespace
}  // namespace tessary::install
