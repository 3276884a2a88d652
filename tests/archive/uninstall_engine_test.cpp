#include "archive/uninstall_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/file_system.hpp"
#include "common/sha256.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// A tree with files in it and archives in its cache whose file lists name them.
struct tree_fixture {
    // Declaration order matters here: tree is built from dir and packages from tree, and members
    // are initialized in the order they are declared.
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    fs::path packages = package_cache_path(tree);
    testing::recording_observer progress;

    tree_fixture() { fs::create_directories(packages); }

    // The archive holds only its file list: removal never looks at the payload.
    void cache(const std::string& archive, const std::string& files_txt) {
        // A fatal assertion in a helper only returns from the helper, so after a failure here the
        // calling test still runs on without its archive. A second call with the same name puts a
        // new release at the same path.
        ASSERT_TRUE(make_7z_from_files(packages / archive, {{"meta-files.txt", files_txt}}));
    }
    void put(const std::string& relative, const std::string& bytes) { write_file(tree / relative, bytes); }

    // The tree without the package cache.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all = snapshot_tree(tree);
        // The slash in the prefix keeps the match to the cache itself: "packages/a.7z" is dropped,
        // while a sibling such as "packages-old" would still show up in a comparison.
        std::erase_if(all, [](const auto& e) { return e.first == "packages" || e.first.starts_with("packages/"); });
        return all;
    }
};

TEST(uninstall_engine, removes_listed_files_prunes_emptied_directories_and_reports_bytes) {
    tree_fixture t;
    t.put("bin/a.exe", "aaaa");
    t.put("lib/common.dll", "cc");
    t.put("lib/b.dll", "bbb");
    t.put("share/a/doc/readme.txt", "r");
    // A directory listed before its files goes once its last file is gone;
    // a listed path that does not exist is skipped but its parents are pruned.
    fs::create_directories(t.tree / "empty/deeper");
    // "share/a" comes first while it still holds doc/readme.txt, so it cannot be removed when its
    // line is reached. The last line names a file that was never created, yet both "empty/deeper"
    // and "empty" must be gone afterwards.
    t.cache("a.7z", "share/a\nbin/a.exe\nlib/common.dll\nshare/a/doc/readme.txt\nempty/deeper/gone.txt\n");
    t.cache("b.7z", "lib/b.dll\nlib/common.dll\n");
    installed_list records{{"a.7z", ""}, {"b.7z", ""}};

    const uninstall_outcome outcome = uninstall_archives(t.tree, {"a.7z"}, &records, true, t.progress);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.completed, 1u);
    // The file b also lists stays while b is installed.
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{
                             {"lib", "<dir>"}, {"lib/b.dll", "bbb"}, {"lib/common.dll", "cc"}}));
    EXPECT_TRUE(fs::is_directory(t.tree));
    EXPECT_EQ(records, (installed_list{{"b.7z", ""}}));

    ASSERT_FALSE(t.progress.calls.empty());
    const testing::progress_record& last = t.progress.calls.back();
    EXPECT_EQ(last.items_done, 1u);
    EXPECT_EQ(last.items_total, 1u);
    // The total is 4 + 2 + 1 = 7 and counts the shared file although it will stay. The 2 bytes of
    // common.dll are then never reported as done, so a successful batch can end at 5 of 7.
    EXPECT_EQ(last.bytes_total, 7u);  // a.exe, common.dll, readme.txt
    EXPECT_EQ(last.bytes_done, 5u);   // common.dll stayed
    EXPECT_FALSE(t.progress.running());

    // With a.7z gone from the records nothing else claims lib/common.dll, so this time it goes and
    // lib is pruned. The record of b.7z is still there during its own removal and must not protect
    // its files.
    ASSERT_TRUE(uninstall_archives(t.tree, {"b.7z"}, &records, false, t.progress).ok());
    EXPECT_TRUE(t.files().empty());
    EXPECT_EQ(records, (installed_list{{"b.7z", ""}})) << "records untouched without drop_records";
}

TEST(uninstall_engine, lines_outside_the_tree_or_on_its_own_files_remove_nothing) {
    tree_fixture t;
    write_file(t.dir.path() / "outside.txt", "keep");
    write_file(t.dir.path() / "elsewhere/victim.txt", "keep");
    // "escape/victim.txt" looks like a path inside the tree, but its parent is a link leading out
    // of it. Comparing path text alone would accept it.
    fs::create_directory_symlink(t.dir.path() / "elsewhere", t.tree / "escape");
    t.put("installed.list", "a.7z\n");
    t.put("index.7z", "index");
    t.put(".lock", "");
    write_file(t.packages / "x.7z", "cached");

    // These lines cover the tree root in several spellings, paths climbing out of it, the package
    // cache with and without a detour through "..", and the files the tree keeps about itself.
    // Each must yield no path at all.
    for (const char* line : {"../outside.txt", ".", "", "./", "packages/x.7z", "packages", "packages/../packages/x.7z",
                             "bin/../../outside.txt", "escape/victim.txt", "installed.list", "index.7z", ".lock", "installed.files/a.7z.txt"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(removable_path(t.tree, line).has_value());
    }
    const std::string absolute = (t.dir.path() / "outside.txt").string();
    EXPECT_FALSE(removable_path(t.tree, absolute).has_value());

    // The same kinds of line now go through a whole removal. They are skipped rather than treated
    // as errors, so the call succeeds and still reaches "escape" on the last line.
    t.cache("evil.7z", "../outside.txt\n.\npackages/x.7z\npackages\nescape/victim.txt\ninstalled.list\n" + absolute +
                           "\nescape\n");
    ASSERT_TRUE(uninstall_archives(t.tree, {"evil.7z"}, nullptr, true, t.progress).ok());
    EXPECT_EQ(read_file(t.dir.path() / "outside.txt"), "keep");
    EXPECT_EQ(read_file(t.dir.path() / "elsewhere/victim.txt"), "keep");
    EXPECT_EQ(read_file(t.packages / "x.7z"), "cached");
    // Only the link itself was listed; removing it never follows it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree / "escape")));
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{
                             {".lock", ""}, {"index.7z", "index"}, {"installed.list", "a.7z\n"}}));
}

TEST(uninstall_engine, an_unreadable_file_list_stops_at_that_archive_and_keeps_its_files) {
    tree_fixture t;
    t.put("a.txt", "a");
    t.put("c.txt", "c");
    t.cache("a.7z", "a.txt\n");
    t.cache("c.7z", "c.txt\n");
    // gone.7z is recorded but was never cached, so there is no list to remove it by. It sits in
    // the middle to show both sides of the stop: a.7z is finished and dropped, c.7z is untouched
    // and still recorded.
    installed_list records{{"a.7z", ""}, {"gone.7z", ""}, {"c.7z", ""}};

    const uninstall_outcome outcome =
        uninstall_archives(t.tree, {"a.7z", "gone.7z", "c.7z"}, &records, true, t.progress);
    EXPECT_EQ(outcome.error, "archive not found: gone.7z");
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_FALSE(fs::exists(t.tree / "a.txt"));
    EXPECT_EQ(read_file(t.tree / "c.txt"), "c");
    EXPECT_EQ(records, (installed_list{{"gone.7z", ""}, {"c.7z", ""}}));
    EXPECT_FALSE(t.progress.running()) << "the batch is finished on failure";
}

TEST(uninstall_engine, a_file_another_program_holds_stops_the_removal_unless_it_can_go_aside) {
    tree_fixture t;
    t.put("bin/tool.exe", "tool");
    t.put("bin/tool.dll", "dll");
    t.put("lib/x.a", "x");
    t.cache("a.7z", "bin/tool.exe\nbin/tool.dll\nlib/x.a\n");
    t.put("b.txt", "b");
    t.cache("b.7z", "b.txt\n");
    installed_list records{{"a.7z", ""}, {"b.7z", ""}};
    // With a zero delay, retrying a removal that fails every time costs the test no waiting. The
    // call returns the previous setting, which is put back further down.
    const in_use_retry retry = set_in_use_retry({1, std::chrono::milliseconds(0)});
    // The fault lasts until the end of the test and so covers both removals. The second one can
    // therefore succeed only by moving the file, not by deleting it.
    const testing::injected_fault held(file_operation::remove, testing::injected_fault::every_call,
                                       std::errc::text_file_busy, t.tree / "bin/tool.dll");

    // Nowhere to set it aside: the archive stops there, no longer recorded,
    // and the next one is not started.
    uninstall_outcome outcome = uninstall_archives(t.tree, {"a.7z", "b.7z"}, &records, true, t.progress);
    EXPECT_EQ(outcome.error, "cannot remove " + path_text(t.tree / "bin/tool.dll") + ": another program is using it");
    EXPECT_EQ(outcome.completed, 0u);
    // Files go in list order: tool.exe is already removed, tool.dll fails, and lib/x.a after it is
    // never reached. Nothing is rolled back.
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"b.txt", "b"},
                                                             {"bin", "<dir>"},
                                                             {"bin/tool.dll", "dll"},
                                                             {"lib", "<dir>"},
                                                             {"lib/x.a", "x"}}));
    EXPECT_EQ(records, (installed_list{{"b.7z", ""}}));
    EXPECT_FALSE(t.progress.running());

    // Set aside inside the cache, the held file no longer stands in the way.
    set_aside_directory(set_aside_path(t.tree));
    // The archive is recorded again so that it can be removed a second time. Its list still names
    // tool.exe, which the first attempt removed; that line is skipped as absent.
    records = {{"a.7z", ""}};
    outcome = uninstall_archives(t.tree, {"a.7z"}, &records, true, t.progress);
    // Both settings outlive the call, so they are restored before the assertion below, which would
    // leave the test early on failure and carry them into later tests.
    set_aside_directory({});
    set_in_use_retry(retry);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"b.txt", "b"}}));
    // The file keeps its old name as the ending of the new one. It does not appear in files()
    // because the set-aside directory lies inside the cache.
    EXPECT_TRUE(fs::directory_iterator(set_aside_path(t.tree))->path().filename().string().ends_with(".tool.dll"));
}

TEST(uninstall_engine, removes_by_lists_read_before_the_cached_archive_changed) {
    tree_fixture t;
    t.put("bin/old-only.dll", "o");
    t.put("bin/both.dll", "b");
    t.cache("z.7z", "bin/old-only.dll\nbin/both.dll\n");
    // The list is held in memory from here on, so what happens to the cached archive afterwards
    // cannot change what is removed.
    const result<archive_file_list> list = read_archive_file_list(t.tree, "z.7z", "");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->weight, 2u);
    t.cache("z.7z", "bin/both.dll\n");  // a new release lands under the same path

    // Reading the cache again at this point would find only both.dll and leave old-only.dll
    // behind, and bin with it.
    ASSERT_TRUE(uninstall_listed(t.tree, {*list}, nullptr, false, t.progress).ok());
    EXPECT_TRUE(t.files().empty());

    EXPECT_EQ(read_archive_file_list(t.tree, "missing.7z", "").error(), "archive not found: missing.7z");
}

// Lists are only trusted when tied to the installed release: the kept copy
// first, else the cached archive when its digest is the record's.
TEST(uninstall_engine, removes_by_the_list_of_the_installed_release_only) {
    tree_fixture t;
    t.put("old.dll", "o");
    t.put("new.dll", "n");
    t.put("other.dll", "x");
    t.cache("p.7z", "old.dll\n");
    // The digest has to be taken before the next line replaces the archive, otherwise the record
    // would match the new release and the refusal below would not happen.
    const std::string old_digest = *sha256_file(t.packages / "p.7z");
    t.cache("p.7z", "new.dll\nother.dll\n");  // an upgrade fetched the next release, then failed
    installed_list records{{"p.7z", old_digest}};

    const uninstall_outcome refused = uninstall_archives(t.tree, {"p.7z"}, &records, true, t.progress);
    EXPECT_EQ(refused.error, "cached archive is not the installed release, its files are left in place: p.7z");
    EXPECT_EQ(t.files().size(), 3u);

    // With the list kept at unpack time the cache no longer matters.
    write_file(kept_file_list_path(t.tree, "p.7z"), "old.dll\n");
    // Without the cached archive only the kept list can answer. It names old.dll alone, so the two
    // files of the release that was never installed stay.
    fs::remove(t.packages / "p.7z");
    ASSERT_TRUE(uninstall_archives(t.tree, {"p.7z"}, &records, true, t.progress).ok());
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"new.dll", "n"}, {"other.dll", "x"}}));
    EXPECT_TRUE(records.empty());
}

TEST(uninstall_engine, a_list_with_control_bytes_removes_nothing_of_its_archive) {
    tree_fixture t;
    t.put("installed.list", "a.7z\n");
    t.put("a.txt", "a");
    // The length is given because a plain literal would end at the zero byte: 6 characters for the
    // first line, 14 for the name, then the zero and the newline make 22.
    t.cache("a.7z", std::string("a.txt\ninstalled.list\0\n", 22));
    installed_list records{{"a.7z", ""}};
    const uninstall_outcome outcome = uninstall_archives(t.tree, {"a.7z"}, &records, true, t.progress);
    EXPECT_EQ(outcome.error, "invalid file list in a.7z: control character in line 2");
    // a.txt stands on the valid first line and still survives, so the whole list is checked before
    // anything is removed.
    EXPECT_EQ(read_file(t.tree / "a.txt"), "a");
    EXPECT_EQ(read_file(t.tree / "installed.list"), "a.7z\n");
}

// The caller records an archive as leaving before its first file goes, so
// that a run killed mid-way never claims it; when that fails, nothing of the
// archive is removed.
TEST(uninstall_engine, each_archive_is_announced_before_its_first_file_goes) {
    tree_fixture t;
    for (const char* name : {"a", "b", "c"}) {
        t.put(std::string(name) + ".txt", name);
        t.cache(std::string(name) + ".7z", std::string(name) + ".txt\n");
    }
    std::vector<std::string> seen;
    const removal_start announce = [&](std::string_view archive) -> status {
        seen.emplace_back(archive);
        // The name is derived from the archive's first letter, "a.7z" giving "a.txt", and the file
        // must still exist at the moment of the call.
        EXPECT_TRUE(fs::exists(t.tree / (std::string(archive.substr(0, 1)) + ".txt"))) << archive;
        if (archive == "b.7z") return fail("cannot write installed.list");
        return {};
    };
    const uninstall_outcome outcome =
        uninstall_archives(t.tree, {"a.7z", "b.7z", "c.7z"}, nullptr, false, t.progress, announce);
    // The callback's error becomes the outcome's error unchanged. b.7z was announced but keeps its
    // file, and c.7z is not even announced.
    EXPECT_EQ(outcome.error, "cannot write installed.list");
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a.7z", "b.7z"}));
    EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"b.txt", "b"}, {"c.txt", "c"}}));
    EXPECT_FALSE(t.progress.running());
}

// dup was unpacked after base and wrote its own bytes into the file both
// list; with dup gone the file is base's again, when the cache holds the
// release base is recorded with.
TEST(uninstall_engine, a_file_kept_for_a_staying_archive_gets_its_bytes_back) {
    for (const bool recorded_release : {true, false}) {
        SCOPED_TRACE(recorded_release ? "the cached copy is the recorded release" : "another release is cached");
        tree_fixture t;
        t.put("share/notice.txt", "dup's");
        t.put("lib/dup.dll", "d");
        ASSERT_TRUE(make_7z_from_files(t.packages / "base.7z",
                                       {{"meta-files.txt", "share/notice.txt\n"}, {"share/notice.txt", "base's"}}));
        const std::string digest = recorded_release ? *sha256_file(t.packages / "base.7z") : std::string(64, '0');
        t.cache("dup.7z", "share/notice.txt\nlib/dup.dll\n");
        installed_list records{{"base.7z", digest}, {"dup.7z", ""}};
        write_file(kept_file_list_path(t.tree, "base.7z"), "share/notice.txt\n");

        const std::vector<archive_file_list> lists{*read_archive_file_list(t.tree, "dup.7z", "")};
        put_back_bytes(t.tree, differing_bytes(t.tree, shared_with_staying(t.tree, lists, records)));
        ASSERT_TRUE(uninstall_listed(t.tree, lists, &records, true, t.progress).ok());
        EXPECT_EQ(t.files(), (std::map<std::string, std::string>{
                                 {"installed.files", "<dir>"},
                                 {"installed.files/base.7z.txt", "share/notice.txt\n"},
                                 {"share", "<dir>"},
                                 {"share/notice.txt", recorded_release ? "base's" : "dup's"}}));
    }
}

TEST(uninstall_engine, an_empty_batch_reports_nothing) {
    tree_fixture t;
    EXPECT_TRUE(uninstall_archives(t.tree, {}, nullptr, true, t.progress).ok());
    // Not even a start is reported, so an observer has no batch to finish.
    EXPECT_TRUE(t.progress.calls.empty());
}

}  // namespace
}  // namespace tessary::install
