// The installer stopped part-way through each step that changes a tree, by
// Ctrl-C (SIGINT), a termination request (SIGTERM) or SIGKILL. Afterwards
// installed.list must describe the tree: it records no archive whose files
// are not all in place, and after SIGINT or SIGTERM it records every archive
// whose files are. The next run then finishes the job: an install from those
// records, an uninstall or upgrade from what it wrote down before it began.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using testing::process_result;

// Enough that removing them takes a while, so a run is caught in the middle.
constexpr int many_count = 8000;
// Zeros pack small but take a while to write out.
const std::string zeros(16 << 20, '\0');

std::string signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGKILL";
}

class Interrupted : public ::testing::TestWithParam<int> {
protected:
    testing::scratch_dir scratch;
    published_repo repo{scratch.path() / "www" / "repo", scratch.path() / "stage", "shared"};
    std::unique_ptr<nginx_server> web;
    std::map<std::string, fixture7z::file_list> payloads;  // archive -> its files
    installer_root root{scratch.path() / "root"};
    fs::path tree = root.tree();
    // The signal each test stops the installer with.
    int signal = GetParam();

    std::string pack(const std::string& name, const std::string& version, const fixture7z::file_list& files,
                     const std::vector<std::string>& deps = {}) {
        const std::string archive = repo.pack(name, version, "1", files, deps);
        payloads[archive] = files;
        return archive;
    }
    static fixture7z::file_list many_files(const std::string& tag) {
        fixture7z::file_list files;
        for (int i = 0; i < many_count; ++i) {
            files.push_back({"many/" + std::to_string(i % 40) + "/" + std::to_string(i) + ".txt", tag + std::to_string(i)});
        }
        return files;
    }
    static fixture7z::file_list bulk_files() {
        fixture7z::file_list files;
        for (int i = 0; i < 8; ++i) files.push_back({"data/bulk/" + std::to_string(i) + ".bin", zeros});
        files.push_back({"data/bulk/marker.txt", "bulk"});
        return files;
    }

    void serve() {
        repo.index();
        // /slow/ is the same repository, slowed down so that a download can be caught.
        web = std::make_unique<nginx_server>(
            scratch.path() / "nginx",
            std::vector<nginx_location>{{"/repo/", repo.dir(), ""}, {"/slow/", repo.dir(), "limit_rate 1m;"}});
    }
    env_list fast() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/repo/")}}; }
    env_list slow() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/slow/")}}; }

    std::set<std::string> recorded() const {
        std::set<std::string> paths;
        if (!fs::exists(tree / "installed.list")) return paths;
        std::istringstream lines(read_file(tree / "installed.list"));
        std::string path;
        std::string rest;
        while (lines >> path && std::getline(lines, rest)) paths.insert(path);
        return paths;
    }
    // The archives whose files are all in place with their content.
    std::set<std::string> complete() const {
        std::set<std::string> whole;
        for (const auto& [archive, files] : payloads) {
            bool all = true;
            for (const auto& [path, bytes] : files) {
                std::error_code ec;
                if (!fs::is_regular_file(tree / path, ec) || fs::file_size(tree / path, ec) != bytes.size() ||
                    read_file(tree / path) != bytes) {
                    all = false;
                    break;
                }
            }
            if (all) whole.insert(archive);
        }
        return whole;
    }
    // After SIGKILL the records may leave out archives unpacked completely,
    // never the other way round; after SIGINT or SIGTERM they are exact, but
    // for archives whose removal the run had begun with (`leaving`).
    void expect_records_describe_the_tree(const std::set<std::string>& leaving = {}) const {
        const std::set<std::string> records = recorded();
        std::set<std::string> whole = complete();
        for (const std::string& archive : records) {
            EXPECT_TRUE(whole.contains(archive)) << archive << " is recorded but its files are not all there";
        }
        for (const std::string& archive : leaving) whole.erase(archive);
        if (signal != SIGKILL) {
            EXPECT_EQ(records, whole);
        }
    }

    bool some_but_not_all(const std::string& archive) const {
        const fixture7z::file_list& files = payloads.at(archive);
        std::size_t present = 0;
        for (const auto& [path, bytes] : files) present += fs::exists(tree / path) ? 1 : 0;
        return present > 0 && present < files.size();
    }

    // Some of the archive's files are in place, or a large block of it is
    // being written under temporary names beside them.
    bool unpacking(const std::string& archive) const {
        if (some_but_not_all(archive)) return true;
        for (const auto& [path, bytes] : payloads.at(archive)) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator((tree / path).parent_path(), ec))
                if (entry.path().filename().string().starts_with(".tmp.")) return true;
        }
        return false;
    }

    // Runs the installer in the background until `caught` holds, then stops
    // it with the test's signal and checks how it ended.
    template <typename Caught>
    void stop_when(const std::vector<std::string>& args, const env_list& env, const std::string& step,
                   Caught caught) {
        background_run run(root.argv(args), installer_environment(env), scratch.path() / step);
        const bool in_time = wait_for([&] { return caught() || !run.running(); });
        ASSERT_TRUE(in_time && run.running()) << step << " was not caught in progress: " << run.err();
        if (signal == SIGKILL) {
            run.kill_now();
            EXPECT_EQ(run.wait(), -1);
            return;
        }
        run.send(signal);
        EXPECT_EQ(run.wait(), 130) << run.err();
        EXPECT_TRUE(run.out().ends_with("\n")) << "the progress line is ended: " << run.out();
        // Partial downloads stay for the next run to continue; nothing else.
        for (const std::string& temporary : temporary_files(tree)) {
            EXPECT_EQ(fs::path(temporary).parent_path(), tree / "packages") << temporary;
        }
    }
};

TEST_P(Interrupted, InstallWhileUnpackingRecordsTheArchivesUnpackedCompletely) {
    const std::string base = pack("base", "1.0", {{"lib/base.dll", "base"}});
    const std::string bulk = pack("bulk", "1.0", bulk_files());
    const std::string top = pack("top", "1.0", {{"bin/top.exe", "top"}}, {"base", "bulk"});
    serve();

    stop_when({"install", "top", "--yes"}, fast(), "unpack", [&] { return unpacking(bulk); });
    EXPECT_FALSE(recorded().contains(bulk));
    if (signal != SIGKILL) {
        EXPECT_TRUE(recorded().contains(base)) << "unpacked before the interruption";
    }
    expect_records_describe_the_tree();

    const process_result rerun = root.run({"install", "top", "--yes"}, fast());
    ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(complete(), (std::set<std::string>{base, bulk, top}));
    EXPECT_EQ(recorded(), (std::set<std::string>{base, bulk, top}));
}

TEST_P(Interrupted, UninstallWhileRemovingNoLongerRecordsTheArchiveBeingRemoved) {
    const std::string base = pack("base", "1.0", {{"lib/base.dll", "base"}});
    const std::string many = pack("many", "1.0", many_files("m"), {"base"});
    serve();
    const process_result installed = root.run({"install", "many", "--yes"}, fast());
    ASSERT_EQ(installed.exit_status, 0) << installed.err;

    stop_when({"uninstall", "many", "--yes"}, fast(), "removal", [&] { return some_but_not_all(many); });
    EXPECT_EQ(recorded(), std::set<std::string>{}) << "both left the records before the first file went";
    EXPECT_TRUE(complete().contains(base)) << "its turn had not come";
    expect_records_describe_the_tree({base});

    // The next run finishes the removal first; nothing is left to uninstall.
    const process_result again = root.run({"uninstall", "many", "--yes"}, fast());
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_TRUE(again.err.ends_with("not installed: many\n")) << again.err;
    EXPECT_EQ(recorded(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(tree / "many"));
    EXPECT_FALSE(fs::exists(tree / "lib"));
}

// The new release is downloaded first, then the old one removed: stopped in
// either step, the records follow the tree, and the same upgrade run again
// finishes the job.
TEST_P(Interrupted, UpgradeWhileDownloadingOrRemovingKeepsTheRecordsTrue) {
    const std::string old_release = pack("app", "1.0", many_files("old"));
    const std::string new_release = pack("app", "2.0", {{"bin/app.exe", "two"}, {"share/app.bin", noise(3'000'000, 5)}});
    serve();
    const process_result installed = root.run({"install", "app@1.0", "--yes"}, fast());
    ASSERT_EQ(installed.exit_status, 0) << installed.err;

    const fs::path partial = tree / "packages" / (".tmp." + new_release);
    stop_when({"upgrade", "app@2.0", "--yes"}, slow(), "download", [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(partial, ec);
        return !ec && size > 256 * 1024;
    });
    EXPECT_EQ(recorded(), std::set<std::string>{old_release}) << "nothing was removed yet";
    expect_records_describe_the_tree();

    stop_when({"upgrade", "app@2.0", "--yes"}, fast(), "removal", [&] { return some_but_not_all(old_release); });
    EXPECT_EQ(recorded(), std::set<std::string>{}) << "the old release's removal began";
    expect_records_describe_the_tree();

    const process_result finish = root.run({"upgrade", "app@2.0", "--yes"}, fast());
    ASSERT_EQ(finish.exit_status, 0) << finish.err;
    EXPECT_TRUE(finish.out.ends_with("nothing to upgrade\n")) << finish.out;
    EXPECT_EQ(recorded(), std::set<std::string>{new_release});
    EXPECT_TRUE(complete().contains(new_release));
    EXPECT_FALSE(fs::exists(tree / "many")) << "every file of the old release is gone";
}

TEST_P(Interrupted, UpgradeWhileUnpackingRecordsNeitherTheRemovedNorTheUnfinished) {
    const std::string old_release = pack("lib", "1.0", {{"bin/lib.dll", "one"}, {"share/lib-1.txt", "old"}});
    const std::string bulk = pack("bulk", "1.0", bulk_files());
    const std::string new_release = pack("lib", "2.0", {{"bin/lib.dll", "two"}}, {"bulk"});
    const std::string other = pack("other", "1.0", {{"bin/other.exe", "other"}});
    serve();
    ASSERT_EQ(root.run({"install", "other", "--yes"}, fast()).exit_status, 0);
    ASSERT_EQ(root.run({"install", "lib@1.0", "--yes"}, fast()).exit_status, 0);

    stop_when({"upgrade", "lib@2.0", "--yes"}, fast(), "unpack", [&] { return unpacking(bulk); });
    EXPECT_EQ(recorded(), std::set<std::string>{other});
    expect_records_describe_the_tree();

    // Any command finishes it first; what it writes to a pipe is its own.
    const process_result listed = root.run({"list"}, fast());
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out.find('\r'), std::string::npos) << "no progress line: " << listed.out;
    EXPECT_NE(listed.out.find(new_release), std::string::npos) << listed.out;
    EXPECT_EQ(recorded(), (std::set<std::string>{other, bulk, new_release}));
    EXPECT_EQ(complete(), (std::set<std::string>{other, bulk, new_release}));
    EXPECT_FALSE(fs::exists(tree / "share/lib-1.txt")) << "the old release's own file is gone";

    const process_result again = root.run({"upgrade", "lib@2.0", "--yes"}, fast());
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to upgrade\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) { return signal_name(info.param); });

}  // namespace
}  // namespace tessary::install::e2e
