// An uninstall or upgrade stopped dead just before each of its file-changing
// calls in turn (and its finishing run stopped the same way): installed.list
// never names an archive whose files are not all there, and the next run
// leaves exactly the tree an uninterrupted change leaves.
#include "app/journaled_change.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/apply_steps.hpp"
#include "app/install_engine.hpp"
#include "common/file_system.hpp"
#include "common/sha256.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"
#include "tree/temporary_journal.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using snapshot = std::map<std::string, std::string>;

bool changes_the_disk(file_operation operation) {
    switch (operation) {
        case file_operation::create:
        case file_operation::write:
        case file_operation::flush:
        case file_operation::rename:
        case file_operation::remove:
        case file_operation::make_directory:
        case file_operation::flush_volume:
            return true;
        default:
            return false;
    }
}

// Runs `work` in a child process that dies just before its `die_at`-th
// file-changing call (never, for 0). Returns how many such calls it made.
int run_in_child(int die_at, const fs::path& count_file, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        static std::atomic<int> calls{0};
        calls = 0;
        (void)set_file_fault_hook([die_at](file_operation operation, const fs::path&) {
            if (changes_the_disk(operation) && ++calls == die_at) ::_exit(77);
            return std::error_code{};
        });
        work();
        (void)set_file_fault_hook(nullptr);
        write_file(count_file, std::to_string(calls.load()));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return die_at;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed, status " << status;
    return std::stoi(read_file(count_file));
}

struct archive_def {
    std::string path;
    file_list files;
};

// The payload plus the meta-files.txt that lists it.
file_list with_list(const file_list& payload) {
    file_list all = payload;
    std::string listed;
    for (const auto& [name, bytes] : payload) listed += name + "\n";
    all.push_back({"meta-files.txt", listed});
    return all;
}

// The sweep flushes thousands of times: its trees live in memory where the
// machine has a memory file system.
struct in_memory_scratch {
    in_memory_scratch() {
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
    }
};

class change_sweep {
public:
    in_memory_scratch memory;
    scratch_dir dir;
    fs::path start = dir.path() / "start" / "shared";
    fs::path count_file = dir.path() / "count";
    std::map<std::string, file_list> payloads;  // every release, by archive path

    // `installed` unpacked and recorded, then the cache holding `cached` too
    // (a replaced archive's new release under its old path).
    void prepare(const std::vector<archive_def>& installed, const std::vector<archive_def>& cached) {
        fs::create_directories(package_cache_path(start));
        std::vector<std::string> paths;
        for (const archive_def& a : installed) {
            ASSERT_TRUE(make_7z_from_files(package_cache_path(start) / a.path, with_list(a.files)));
            paths.push_back(a.path);
        }
        quiet([&] {
            tree_records records(start, {});
            installed_list digests;
            for (const std::string& p : paths) digests.push_back({p, *sha256_file(package_cache_path(start) / p)});
            ASSERT_TRUE(unpack_and_record(start, paths, digests, records).ok());
            std::string error;
            ASSERT_TRUE(records.write(error)) << error;
        });
        for (const archive_def& a : cached) {
            ASSERT_TRUE(make_7z_from_files(package_cache_path(start) / a.path, with_list(a.files)));
        }
        for (const archive_def& a : installed) payloads[a.path + "@old"] = a.files;
        for (const archive_def& a : cached) payloads[a.path + "@new"] = a.files;
    }

    // What uninstall and upgrade do once they have chosen: `leaving` in
    // removal order, `arriving` in unpack order, with the digests of their
    // cached copies.
    static void change(const fs::path& tree, const std::vector<std::string>& leaving,
                       const std::vector<std::string>& arriving) {
        installed_list records = read_installed(tree);
        std::vector<archive_file_list> lists;
        for (const std::string& archive : leaving) {
            const result<archive_file_list> list = read_archive_file_list(tree, archive, find_installed(records, archive)->sha256);
            ASSERT_TRUE(list) << list.error();
            lists.push_back(*list);
        }
        std::map<std::string, std::string> digests;
        for (const std::string& archive : arriving) digests[archive] = *sha256_file(package_cache_path(tree) / archive);
        const planned_change planned = plan_change(lists, arriving, records, [&](std::string_view archive) {
            return std::string_view(digests.at(std::string(archive)));
        });
        (void)apply_change(tree, planned, lists, std::move(records), [&](tree_records& kept) {
            return unpack_and_record(tree, arriving, planned.records, kept);
        });
    }

    fs::path fresh_copy(const std::string& name) const {
        const fs::path tree = dir.path() / name / "shared";
        fs::remove_all(tree.parent_path());
        fs::create_directories(tree.parent_path());
        fs::copy(start, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return tree;
    }

    // Every recorded archive has all of its files with the bytes of one of
    // its releases, or, where it shares a path, those of an archive recorded
    // after it that lists the path too.
    ::testing::AssertionResult records_hold(const fs::path& tree) const {
        const installed_list records = read_installed(tree);
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (!any_release(records[r].path, [&](const file_list& files) { return in_place(tree, records, r, files); }))
                return ::testing::AssertionFailure() << records[r].path << " is recorded without all of its files";
        }
        return ::testing::AssertionSuccess();
    }

    static snapshot state(const fs::path& tree) {
        snapshot all = snapshot_tree(tree);
        all.erase(fs::path(lock_file_path(tree)).filename().string());
        return all;
    }

    // The next run: as the engine starts, it removes the temporaries a dead
    // run left and finishes what the journal names; then it runs the command
    // again when the change had not begun (the records are as they were).
    void next_run(const fs::path& tree, const std::function<void(const fs::path&)>& work, int die_at = 0) const {
        run_in_child(die_at, count_file, [&] {
            remove_dead_run_temporaries(tree);
            finish_interrupted_change(tree);
            if (read_installed(tree) == read_installed(start)) work(tree);
        });
    }

    // For each k: the change dies at its k-th call, is then finished by the
    // next run, which, for every `nested`-th k, itself dies at its j-th call
    // for every j; each time the records hold, and the run that gets through
    // leaves the uninterrupted tree.
    void sweep(const std::function<void(const fs::path&)>& work, int nested = 0) {
        const fs::path reference = fresh_copy("reference");
        const int calls = run_in_child(0, count_file, [&] { work(reference); });
        const snapshot expected = state(reference);
        ASSERT_FALSE(expected.contains("packages/.changes"));
        ASSERT_GT(calls, 10);
        for (int k = 1; k <= calls; ++k) {
            const fs::path tree = fresh_copy("run");
            run_in_child(k, count_file, [&] { work(tree); });
            ASSERT_TRUE(records_hold(tree)) << "killed at call " << k;
            const fs::path killed = dir.path() / "killed";
            fs::remove_all(killed);
            fs::copy(tree.parent_path(), killed, fs::copy_options::recursive);
            next_run(tree, work);
            ASSERT_EQ(state(tree), expected) << "killed at call " << k;
            if (nested == 0 || (k - 1) % nested != 0) continue;
            const int finishing = run_in_child(0, count_file, [&] {
                fs::remove_all(tree.parent_path());
                fs::copy(killed, tree.parent_path(), fs::copy_options::recursive);
                remove_dead_run_temporaries(tree);
                finish_interrupted_change(tree);
            });
            for (int j = 1; j <= finishing; ++j) {
                fs::remove_all(tree.parent_path());
                fs::copy(killed, tree.parent_path(), fs::copy_options::recursive);
                next_run(tree, work, j);
                ASSERT_TRUE(records_hold(tree)) << "killed at call " << k << ", then the next run at " << j;
                next_run(tree, work);
                ASSERT_EQ(state(tree), expected) << "killed at call " << k << ", then the next run at " << j;
            }
        }
    }

private:
    bool any_release(const std::string& archive, const std::function<bool(const file_list&)>& test) const {
        for (const char* release : {"@old", "@new"}) {
            const auto found = payloads.find(archive + release);
            if (found != payloads.end() && test(found->second)) return true;
        }
        return false;
    }
    // Each file there, with the bytes the archive at `r` or one recorded after it gives it.
    bool in_place(const fs::path& tree, const installed_list& records, std::size_t r, const file_list& files) const {
        for (const auto& [name, bytes] : files) {
            std::error_code ec;
            if (!fs::is_regular_file(tree / name, ec)) return false;
            const std::string there = read_file(tree / name);
            bool owned = false;
            for (std::size_t owner = r; !owned && owner < records.size(); ++owner) {
                owned = any_release(records[owner].path, [&](const file_list& theirs) {
                    return std::find(theirs.begin(), theirs.end(), std::pair<std::string, std::string>{name, there}) !=
                           theirs.end();
                });
            }
            if (!owned) return false;
        }
        return true;
    }
    static void quiet(const std::function<void()>& work) {
        ::fflush(stdout);
        const int saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        work();
        ::fflush(stdout);
        ::dup2(saved, 1);
        ::close(null);
        ::close(saved);
    }
};

std::vector<archive_def> old_releases() {
    return {{"libx-1-1.7z", {{"include/x.h", "x1"}, {"lib/x1.dll", "x1"}}},
            {"tool-1-1.7z", {{"bin/tool.exe", "tool 1"}, {"share/tool/old.txt", "old"}}},
            {"same.7z", {{"share/same/kept.txt", "k1"}, {"share/same/dropped.txt", "d"}}},
            {"other.7z", {{"bin/other.exe", "other"}}}};
}
std::vector<archive_def> new_releases() {
    return {{"libx-2-1.7z", {{"include/x.h", "x2"}, {"lib/x2.dll", "x2"}}},
            {"tool-2-1.7z", {{"bin/tool.exe", "tool 2"}, {"share/tool/new.txt", "new"}}},
            {"same.7z", {{"share/same/kept.txt", "k2"}}}};
}
void upgrade(const fs::path& tree) {
    change_sweep::change(tree, {"tool-1-1.7z", "libx-1-1.7z", "same.7z"}, {"libx-2-1.7z", "same.7z", "tool-2-1.7z"});
}

// dup ships base's notice with other bytes (unpacked after base, its bytes
// are there); tool needs both; other stays and shares a file with tool.
TEST(journaled_change, an_uninstall_of_archives_sharing_a_file_is_finished_from_any_call) {
    change_sweep s;
    s.prepare({{"base.7z", {{"share/common/notice.txt", "base's notice"}, {"lib/base.dll", "base"}}},
               {"dup.7z", {{"share/common/notice.txt", "dup's notice"}, {"lib/dup.dll", "dup"}}},
               {"tool.7z", {{"bin/tool.exe", "tool"}, {"share/tool/a.txt", "a"}, {"bin/shared.dll", "s"}}},
               {"other.7z", {{"bin/other.exe", "other"}, {"bin/shared.dll", "s"}}}},
              {});
    // Its finishing run dies too, from every third point.
    s.sweep([](const fs::path& tree) { change_sweep::change(tree, {"tool.7z", "dup.7z", "base.7z"}, {}); }, 3);
}

// tool and libx move to a new release beside the old; same is replaced
// under its own path and loses a file; old files the new releases also
// ship change their bytes.
TEST(journaled_change, an_upgrade_is_finished_from_any_call) {
    change_sweep s;
    s.prepare(old_releases(), new_releases());
    s.sweep(upgrade);
}

// dup leaves and base stays: the notice both ship ends with base's bytes,
// though dup's were there. Its finishing run dies too, from every third point.
TEST(journaled_change, an_upgrade_leaving_a_file_to_a_staying_archive_is_finished_from_any_call) {
    change_sweep s;
    s.prepare({{"base.7z", {{"share/common/notice.txt", "base's notice"}, {"lib/base.dll", "base"}}},
               {"dup.7z", {{"share/common/notice.txt", "dup's notice"}, {"bin/dup.exe", "dup"}}},
               {"tool-1-1.7z", {{"bin/tool.exe", "tool 1"}}}},
              {{"newlib.7z", {{"lib/new.dll", "new"}}}, {"tool-2-1.7z", {{"bin/tool.exe", "tool 2"}}}});
    const auto work = [](const fs::path& tree) {
        change_sweep::change(tree, {"tool-1-1.7z", "dup.7z"}, {"newlib.7z", "tool-2-1.7z"});
    };
    s.sweep(work, 3);
    const fs::path tree = s.fresh_copy("once");
    run_in_child(0, s.count_file, [&] { work(tree); });
    EXPECT_EQ(read_file(tree / "share/common/notice.txt"), "base's notice");
}

// dup fails part-way after writing over the notice base ships: base gets its
// bytes back and is recorded again, as the failure is reported.
TEST(journaled_change, an_archive_written_over_comes_back_whole_when_the_writer_fails) {
    change_sweep s;
    s.prepare({{"base.7z", {{"share/common/notice.txt", "base's notice"}, {"lib/base.dll", "base"}}},
               {"tool-1-1.7z", {{"bin/tool.exe", "tool 1"}}}},
              {{"dup.7z", {{"share/common/notice.txt", "dup's notice"}, {"bin/dup.exe", "dup"}}}});
    const testing::injected_fault fault(file_operation::create, testing::injected_fault::every_call,
                                        std::errc::io_error, s.start / "bin/dup.exe");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    change_sweep::change(s.start, {"tool-1-1.7z"}, {"dup.7z"});
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(s.start / "share/common/notice.txt"), "base's notice");
    const installed_list records = read_installed(s.start);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "base.7z");
}

TEST(journaled_change, a_journal_that_cannot_be_written_stops_the_change_before_it_begins) {
    change_sweep s;
    s.prepare(old_releases(), new_releases());
    const snapshot before = change_sweep::state(s.start);
    const testing::injected_fault fault(file_operation::create, testing::injected_fault::every_call, std::errc::io_error,
                                        change_journal_path(s.start).string() + ".tmp");
    ::testing::internal::CaptureStderr();
    upgrade(s.start);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cannot write " + path_text(change_journal_path(s.start)) + "\n");
    EXPECT_EQ(change_sweep::state(s.start), before);
}

// The upgrade's tree as a run killed just after writing its journal leaves it.
fs::path killed_once_journaled(const change_sweep& s) {
    const fs::path tree = s.fresh_copy("run");
    for (int k = 1; !fs::exists(change_journal_path(tree)); ++k) {
        fs::remove_all(tree.parent_path());
        s.fresh_copy("run");
        run_in_child(k, s.count_file, [&] { upgrade(tree); });
    }
    return tree;
}

// Finishing unpacks from the cache with nothing to download: an archive
// whose cached copy is gone or damaged is where it stops, as an unpack
// that fails there would, and the records say what is in place.
TEST(journaled_change, finishing_stops_at_an_archive_the_cache_no_longer_holds_as_planned) {
    change_sweep s;
    s.prepare(old_releases(), new_releases());
    const fs::path tree = killed_once_journaled(s);
    write_file(package_cache_path(tree) / "tool-2-1.7z", "damaged");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    finish_interrupted_change(tree);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "missing archive: tool-2-1.7z\n");
    EXPECT_TRUE(s.records_hold(tree));
    const installed_list records = read_installed(tree);
    EXPECT_EQ(records.size(), 3u);
    EXPECT_TRUE(find_installed(records, "libx-2-1.7z") && find_installed(records, "same.7z"));
    EXPECT_FALSE(fs::exists(tree / "bin/tool.exe")) << "the old release is gone";
    EXPECT_FALSE(fs::exists(change_journal_path(tree)));
}

// A finishing run that fails where the uninstall or upgrade itself would
// have (a directory it cannot look into, records it cannot write) says so
// once and keeps the journal; the records stay true, the commands that read
// the tree go on, those that change it refuse to run over the unfinished
// change, and the first run that gets through leaves the uninterrupted tree.
TEST(journaled_change, a_finishing_that_fails_keeps_its_journal_and_lets_only_reading_commands_run) {
    change_sweep s;
    s.prepare(old_releases(), new_releases());
    const fs::path reference = s.fresh_copy("reference");
    run_in_child(0, s.count_file, [&] { upgrade(reference); });
    struct failure {
        const char* what;
        file_operation operation;
        std::string path;   // below the tree
        std::string lines;  // TREE stands for the tree
    };
    for (const failure& f : std::vector<failure>{
             {"an unreadable directory", file_operation::list, "share/tool",
              "filesystem error: cannot read directory: Permission denied [TREE/share/tool]\n"},
             // As the uninstall tells it: the step that failed, then the last write.
             {"installed.list unwritable", file_operation::create, "installed.list.tmp",
              "cannot write TREE/installed.list\ncannot write TREE/installed.list\n"},
         }) {
        SCOPED_TRACE(f.what);
        const fs::path tree = killed_once_journaled(s);
        const std::string journal = read_file(change_journal_path(tree));
        std::string told = f.lines;
        for (std::size_t at; (at = told.find("TREE")) != std::string::npos;) told.replace(at, 4, path_text(tree));
        {
            const testing::injected_fault fault(f.operation, testing::injected_fault::every_call,
                                                std::errc::permission_denied, tree / f.path);
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(finish_interrupted_change(tree));
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
            (void)::testing::internal::GetCapturedStdout();
            EXPECT_EQ(read_file(change_journal_path(tree)), journal);
            EXPECT_TRUE(s.records_hold(tree));

            std::string listed;
            for (const installed_record& record : read_installed(tree)) listed += record.path + "\n";
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            // Nothing to reach: a command that went on would fail there, loudly.
            global_options options;
            options.repo = "https://127.0.0.1:9/repo/";
            options.yes = true;
            install_engine engine(tree.parent_path(), "shared", options);
            EXPECT_EQ(engine.list(), 0);
            EXPECT_EQ(engine.install("tool"), 1);
            EXPECT_EQ(engine.uninstall("tool"), 1);
            EXPECT_EQ(engine.upgrade("tool"), 1);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), listed);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
            EXPECT_EQ(read_file(change_journal_path(tree)), journal);
        }
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(finish_interrupted_change(tree));
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(change_sweep::state(tree), change_sweep::state(reference));
    }
}

}  // namespace
}  // namespace tessary::install
