// The installer stopped part-way through each step that changes a tree, by
// Ctrl-C (SIGINT), a termination request (SIGTERM) or SIGKILL. Afterwards
// installed.list must describe the tree: it records no archive whose files
// are not all in place, and after SIGINT or SIGTERM it records every archive
// whose files are. The next run then finishes the job from those records.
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

constexpr int signals[] = {SIGINT, SIGTERM, SIGKILL};
// Enough that removing them takes a while, so a run is caught in the middle.
constexpr int many_count = 8000;
// Zeros pack small but take a while to write out.
const std::string zeros(16 << 20, '\0');

std::string signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGKILL";
}

class Interrupted : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    published_repo repo{scratch.path() / "www" / "repo", scratch.path() / "stage", "shared"};
    std::unique_ptr<nginx_server> web;
    std::map<std::string, fixture7z::file_list> payloads;  // archive -> its files
    int roots = 0;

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

    std::unique_ptr<installer_root> fresh_root() {
        return std::make_unique<installer_root>(scratch.path() / ("root" + std::to_string(++roots)));
    }

    static std::set<std::string> recorded(const fs::path& tree) {
        std::set<std::string> paths;
        if (!fs::exists(tree / "installed.list")) return paths;
        std::istringstream lines(read_file(tree / "installed.list"));
        std::string path;
        std::string rest;
        while (lines >> path && std::getline(lines, rest)) paths.insert(path);
        return paths;
    }
    // The archives whose files are all in place with their content.
    std::set<std::string> complete(const fs::path& tree) const {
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
    // never the other way round; after SIGINT or SIGTERM they are exact.
    void expect_records_describe_the_tree(const fs::path& tree, int signal) const {
        const std::set<std::string> records = recorded(tree);
        const std::set<std::string> whole = complete(tree);
        for (const std::string& archive : records) {
            EXPECT_TRUE(whole.contains(archive)) << archive << " is recorded but its files are not all there";
        }
        if (signal != SIGKILL) {
            EXPECT_EQ(records, whole);
        }
    }

    // Stops the run with `signal` and checks how it ended.
    static void stop(background_run& run, int signal) {
        if (signal == SIGKILL) {
            run.kill_now();
            EXPECT_EQ(run.wait(), -1);
            return;
        }
        run.send(signal);
        EXPECT_EQ(run.wait(), 130) << run.err();
        EXPECT_TRUE(run.out().ends_with("\n")) << "the progress line is ended: " << run.out();
    }

    static bool some_but_not_all(const fs::path& tree, const fixture7z::file_list& files) {
        std::size_t present = 0;
        for (const auto& [path, bytes] : files) present += fs::exists(tree / path) ? 1 : 0;
        return present > 0 && present < files.size();
    }
};

TEST_F(Interrupted, InstallWhileUnpackingRecordsTheArchivesUnpackedCompletely) {
    const std::string base = pack("base", "1.0", {{"lib/base.dll", "base"}});
    const std::string bulk = pack("bulk", "1.0", bulk_files());
    const std::string top = pack("top", "1.0", {{"bin/top.exe", "top"}}, {"base", "bulk"});
    serve();

    for (const int signal : signals) {
        SCOPED_TRACE(signal_name(signal));
        const std::unique_ptr<installer_root> root = fresh_root();
        const fs::path tree = root->tree();
        {
            background_run run(root->argv({"install", "top", "--yes"}), installer_environment(fast()),
                               scratch.path() / ("install-" + signal_name(signal)));
            const bool caught = wait_for([&] { return some_but_not_all(tree, payloads[bulk]) || !run.running(); });
            ASSERT_TRUE(caught && run.running()) << "the unpack was not caught in progress: " << run.err();
            stop(run, signal);
        }
        EXPECT_FALSE(recorded(tree).contains(bulk));
        if (signal != SIGKILL) {
            EXPECT_TRUE(recorded(tree).contains(base)) << "unpacked before the interruption";
            EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
        }
        expect_records_describe_the_tree(tree, signal);

        const process_result rerun = root->run({"install", "top", "--yes"}, fast());
        ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
        EXPECT_EQ(complete(tree), (std::set<std::string>{base, bulk, top}));
        EXPECT_EQ(recorded(tree), (std::set<std::string>{base, bulk, top}));
    }
}

TEST_F(Interrupted, UninstallWhileRemovingNoLongerRecordsTheArchiveBeingRemoved) {
    const std::string base = pack("base", "1.0", {{"lib/base.dll", "base"}});
    const std::string many = pack("many", "1.0", many_files("m"), {"base"});
    serve();

    for (const int signal : signals) {
        SCOPED_TRACE(signal_name(signal));
        const std::unique_ptr<installer_root> root = fresh_root();
        const fs::path tree = root->tree();
        const process_result installed = root->run({"install", "many", "--yes"}, fast());
        ASSERT_EQ(installed.exit_status, 0) << installed.err;
        {
            background_run run(root->argv({"uninstall", "many", "--yes"}), installer_environment(fast()),
                               scratch.path() / ("uninstall-" + signal_name(signal)));
            const bool caught = wait_for([&] { return some_but_not_all(tree, payloads[many]) || !run.running(); });
            ASSERT_TRUE(caught && run.running()) << "the removal was not caught in progress: " << run.err();
            stop(run, signal);
        }
        EXPECT_FALSE(recorded(tree).contains(many)) << "its removal began";
        EXPECT_TRUE(recorded(tree).contains(base)) << "its removal had not begun";
        expect_records_describe_the_tree(tree, signal);

        // The records no longer claim it, so installing it puts every file back.
        const process_result again = root->run({"install", "many", "--yes"}, fast());
        ASSERT_EQ(again.exit_status, 0) << again.err;
        EXPECT_EQ(complete(tree), (std::set<std::string>{base, many}));
        EXPECT_EQ(recorded(tree), (std::set<std::string>{base, many}));
    }
}

// The new release is downloaded first, then the old one removed: stopped in
// either step, the records follow the tree, and installing the new release
// finishes the job.
TEST_F(Interrupted, UpgradeWhileDownloadingOrRemovingKeepsTheRecordsTrue) {
    const std::string old_release = pack("app", "1.0", many_files("old"));
    const std::string slow_part = noise(3'000'000, 5);
    fixture7z::file_list new_files{{"bin/app.exe", "two"}, {"share/app.bin", slow_part}};
    const std::string new_release = pack("app", "2.0", new_files);
    serve();

    for (const int signal : signals) {
        SCOPED_TRACE(signal_name(signal));
        const std::unique_ptr<installer_root> root = fresh_root();
        const fs::path tree = root->tree();
        const process_result installed = root->run({"install", "app@1.0", "--yes"}, fast());
        ASSERT_EQ(installed.exit_status, 0) << installed.err;
        const fs::path partial = tree / "packages" / (".tmp." + new_release);
        {
            background_run run(root->argv({"upgrade", "app@2.0", "--yes"}), installer_environment(slow()),
                               scratch.path() / ("download-" + signal_name(signal)));
            const bool caught = wait_for([&] {
                std::error_code ec;
                const std::uintmax_t size = fs::file_size(partial, ec);
                return (!ec && size > 256 * 1024) || !run.running();
            });
            ASSERT_TRUE(caught && run.running()) << "the download was not caught in progress: " << run.err();
            stop(run, signal);
        }
        EXPECT_EQ(recorded(tree), std::set<std::string>{old_release}) << "nothing was removed yet";
        expect_records_describe_the_tree(tree, signal);
        {
            background_run run(root->argv({"upgrade", "app@2.0", "--yes"}), installer_environment(fast()),
                               scratch.path() / ("remove-" + signal_name(signal)));
            const bool caught =
                wait_for([&] { return some_but_not_all(tree, payloads[old_release]) || !run.running(); });
            ASSERT_TRUE(caught && run.running()) << "the removal was not caught in progress: " << run.err();
            stop(run, signal);
        }
        EXPECT_EQ(recorded(tree), std::set<std::string>{}) << "the old release's removal began";
        expect_records_describe_the_tree(tree, signal);

        const process_result finish = root->run({"install", "app@2.0", "--yes"}, fast());
        ASSERT_EQ(finish.exit_status, 0) << finish.err;
        EXPECT_EQ(recorded(tree), std::set<std::string>{new_release});
        EXPECT_TRUE(complete(tree).contains(new_release));
    }
}

TEST_F(Interrupted, UpgradeWhileUnpackingRecordsNeitherTheRemovedNorTheUnfinished) {
    const std::string old_release = pack("lib", "1.0", {{"bin/lib.dll", "one"}, {"share/lib-1.txt", "old"}});
    const std::string bulk = pack("bulk", "1.0", bulk_files());
    const std::string new_release = pack("lib", "2.0", {{"bin/lib.dll", "two"}}, {"bulk"});
    const std::string other = pack("other", "1.0", {{"bin/other.exe", "other"}});
    serve();

    for (const int signal : signals) {
        SCOPED_TRACE(signal_name(signal));
        const std::unique_ptr<installer_root> root = fresh_root();
        const fs::path tree = root->tree();
        ASSERT_EQ(root->run({"install", "other", "--yes"}, fast()).exit_status, 0);
        ASSERT_EQ(root->run({"install", "lib@1.0", "--yes"}, fast()).exit_status, 0);
        {
            background_run run(root->argv({"upgrade", "lib@2.0", "--yes"}), installer_environment(fast()),
                               scratch.path() / ("upgrade-" + signal_name(signal)));
            const bool caught = wait_for([&] { return some_but_not_all(tree, payloads[bulk]) || !run.running(); });
            ASSERT_TRUE(caught && run.running()) << "the unpack was not caught in progress: " << run.err();
            stop(run, signal);
        }
        EXPECT_EQ(recorded(tree), std::set<std::string>{other});
        expect_records_describe_the_tree(tree, signal);

        const process_result finish = root->run({"install", "lib@2.0", "--yes"}, fast());
        ASSERT_EQ(finish.exit_status, 0) << finish.err;
        EXPECT_EQ(recorded(tree), (std::set<std::string>{other, bulk, new_release}));
    }
}

}  // namespace
}  // namespace tessary::install::e2e
