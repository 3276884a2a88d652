// The installer interrupted, crowded and starved: killed while downloading
// and while unpacking, two runs on one tree, and a tree on a full disk. After
// each, the tree must be usable and its bookkeeping intact.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using testing::process_result;

// Runs the installer against a repository served by a local nginx, interrupts or obstructs it, and
// compares the tree left behind with what was published. A test packs archives, writes the index
// and calls serve() before it uses fast() or slow(), which read the server's URL. The interrupted
// tests start a background run, poll the tree until a file shows it is midway, stop it, inspect
// the remains, and end with a foreground run that must succeed. installed.list is compared as
// exact text, so order counts: dependencies come before the packages that need them.
constexpr std::size_t big_size = 3'000'000;

// Members are built in declaration order and destroyed in reverse. scratch has to stay first,
// because the repository and the root lie inside it, and tree has to follow root, which supplies
// its value.
class Faults : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    published_repo repo{scratch.path() / "www" / "repo", scratch.path() / "stage", "shared"};
    installer_root root{scratch.path() / "root"};
    fs::path tree = root.tree();
    std::unique_ptr<nginx_server> web;
    std::string small1, small2, big;

    // small1 and small2 (downloaded first), then big, which does not compress.
    void publish_download_set() {
        small1 = repo.pack("small1", "1.0", "1", {{"lib/small1.dll", "small one"}});
        small2 = repo.pack("small2", "1.0", "1", {{"lib/small2.dll", "small two"}});
        // Noise keeps the archive near its 3,000,000 bytes; compressible data would shrink it and
        // end the slow download before a poll could catch it.
        big = repo.pack("big", "1.0", "1", {{"bin/big.bin", noise(big_size, 7)}}, {"small1", "small2"});
        repo.index();
    }

    // Both prefixes serve one directory, but their requests are counted apart, so runs given
    // different prefixes can be told from each other. At 1m, which nginx reads as 1,048,576 bytes
    // a second, big takes nearly three seconds.
    void serve() {
        // /slow/ is the same repository, slowed down so that a run can be caught mid-download.
        web = std::make_unique<nginx_server>(
            scratch.path() / "nginx",
            std::vector<nginx_location>{{"/repo/", repo.dir(), ""}, {"/slow/", repo.dir(), "limit_rate 1m;"}});
    }
    env_list fast() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/repo/")}}; }
    env_list slow() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/slow/")}}; }

    std::string record(const std::string& archive) const { return archive + " " + repo.sha256(archive) + "\n"; }
    // A missing list and an empty one both give "", so a check that nothing is recorded accepts
    // either.
    std::string installed_list() const {
        return fs::exists(tree / "installed.list") ? read_file(tree / "installed.list") : "";
    }
    // The polls call this before the partial file exists and while the installer may rename it.
    // The error_code overload turns that into 0, where the throwing one would end the test from
    // inside the poll.
    std::uintmax_t size_or_zero(const fs::path& p) const {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
};

TEST_F(Faults, KilledDuringADownloadTheRerunReusesFinishedArchivesAndResumesThePartOne) {
    publish_download_set();
    serve();
    ASSERT_EQ(root.run({"update"}, slow()).exit_status, 0);

    const fs::path partial = tree / "packages" / (".tmp." + big);
    const std::uintmax_t archive_size = fs::file_size(repo.dir() / big);
    {
        background_run first(root.argv({"install", "big", "--yes", "--connections=1"}),
                             installer_environment(slow()), scratch.path() / "first");
        // The poll also stops when the process ends, so a failed run does not cost the full 20
        // seconds; the assert then asks again whether it is still running. Past half of the
        // archive, both the kept part and the rest are large.
        const bool caught = wait_for([&] { return size_or_zero(partial) > archive_size / 2 || !first.running(); });
        ASSERT_TRUE(caught && first.running()) << "the download was not caught in progress: " << first.err();
        first.kill_now();
    }
    const std::uintmax_t kept = size_or_zero(partial);
    ASSERT_LT(kept, archive_size);
    // The kept bytes must be an exact prefix of the archive, because the rerun continues after
    // them; a gap or a stray tail would spoil the joined file.
    EXPECT_EQ(read_file(partial), read_file(repo.dir() / big).substr(0, kept));
    EXPECT_FALSE(fs::exists(tree / "packages" / big));
    EXPECT_EQ(read_file(tree / "packages" / small1), read_file(repo.dir() / small1));
    EXPECT_EQ(installed_list(), "") << "nothing is recorded before the unpack";

    const process_result rerun = root.run({"install", "big", "--yes", "--connections=1"}, fast());
    ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(web->request_count("/repo/" + small1), 0u) << "finished archives are reused";
    EXPECT_EQ(web->request_count("/repo/" + small2), 0u);
    const std::vector<nginx_server::logged_request> resumed = web->requests("/repo/" + big);
    ASSERT_EQ(resumed.size(), 1u);
    // With 1,600,000 bytes kept of a 3,000,200-byte archive, the header reads bytes=1600000- and
    // the 206 reply carries the remaining 1,400,200.
    EXPECT_EQ(resumed[0].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(resumed[0].status, 206);
    EXPECT_EQ(resumed[0].body_bytes_sent, archive_size - kept);
    std::cout << "resumed download of " << big << ": " << resumed[0].body_bytes_sent << " of " << archive_size
              << " bytes moved (" << kept << " kept from the killed run)\n";
    EXPECT_EQ(read_file(tree / "bin/big.bin"), noise(big_size, 7));
    EXPECT_EQ(read_file(tree / "packages" / big), read_file(repo.dir() / big));
    EXPECT_EQ(installed_list(), record(small1) + record(small2) + record(big));
    EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
}

TEST_F(Faults, KilledDuringAnUnpackAForcedRerunRepairsTheTree) {
    // Zeros pack small but unpack large, which gives the unpack a few seconds.
    const std::string block(16 << 20, '\0');
    // Each of the three archives unpacks to two blocks of 16,777,216 bytes and a marker, so about
    // 96 MiB is written from small downloads.
    std::vector<std::string> parts;
    for (const char* name : {"bulka", "bulkb", "bulkc"}) {
        parts.push_back(repo.pack(name, "1.0", "1",
                                  {{std::string("data/") + name + "/0.bin", block},
                                   {std::string("data/") + name + "/1.bin", block},
                                   {std::string("data/") + name + "/marker.txt", name}}));
    }
    const std::string top = repo.pack("bulk", "1.0", "1", {{"bin/bulk.txt", "top"}}, {"bulka", "bulkb", "bulkc"});
    repo.index();
    serve();
    ASSERT_EQ(root.run({"update"}, fast()).exit_status, 0);

    {
        background_run first(root.argv({"install", "bulk", "--yes"}), installer_environment(fast()),
                             scratch.path() / "first");
        const bool caught = wait_for([&] { return fs::exists(tree / "data/bulka/0.bin") || !first.running(); });
        ASSERT_TRUE(caught && first.running()) << "the unpack was not caught in progress: " << first.err();
        first.kill_now();
    }
    EXPECT_FALSE(fs::exists(tree / "bin/bulk.txt")) << "the last archive was not reached";
    EXPECT_EQ(installed_list(), "");

    const process_result repair = root.run({"install", "bulk", "--yes", "--force"}, fast());
    ASSERT_EQ(repair.exit_status, 0) << repair.err;
    for (const char* name : {"bulka", "bulkb", "bulkc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(tree / "data" / name / "0.bin"), block.size());
        EXPECT_EQ(fs::file_size(tree / "data" / name / "1.bin"), block.size());
        EXPECT_EQ(read_file(tree / "data" / name / "marker.txt"), name);
    }
    EXPECT_EQ(read_file(tree / "bin/bulk.txt"), "top");
    EXPECT_EQ(installed_list(), record(parts[0]) + record(parts[1]) + record(parts[2]) + record(top));
    EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
    // Both runs used /repo/, so the count covers the two together; a second fetch during the
    // repair would make it 2.
    EXPECT_EQ(web->request_count("/repo/" + top), 1u) << "the cached archives serve the repair";
}

TEST_F(Faults, InterruptedDuringADownloadItEndsTheLineKeepsThePartialArchiveAndExits130) {
    publish_download_set();
    serve();
    ASSERT_EQ(root.run({"update"}, fast()).exit_status, 0);
    const fs::path partial = tree / "packages" / (".tmp." + big);

    // The second run continues what the first kept, and is stopped in turn.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Zero in the first round, the kept size in the second. Measuring from here stops the
        // first run's leftover from passing for a download under way: with 900,000 bytes kept, the
        // second poll waits for more than 1,162,144.
        const std::uintmax_t before = size_or_zero(partial);
        background_run run(root.argv({"install", "big", "--yes", "--connections=1"}), installer_environment(slow()),
                           scratch.path() / ("run" + std::to_string(signal)));
        const bool caught = wait_for([&] { return size_or_zero(partial) > before + 256 * 1024 || !run.running(); });
        ASSERT_TRUE(caught && run.running()) << "the download was not caught in progress: " << run.err();
        run.send(signal);
        // 130 is the shell's code for SIGINT, 128 + 2, and is expected for SIGTERM too. wait()
        // gives -1 for a process that died of a signal, so 130 shows that the installer caught it
        // and exited by itself.
        EXPECT_EQ(run.wait(), 130) << run.err();
        const std::string out = run.out();
        EXPECT_NE(out.find("\rDownload ["), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("\n")) << "the progress line is ended: " << out;
        EXPECT_EQ(temporary_files(tree), std::vector<std::string>{partial.string()});
        EXPECT_EQ(read_file(partial), read_file(repo.dir() / big).substr(0, size_or_zero(partial)));
        // small1 and small2 come first and may be unpacked while big downloads:
        // each is on record exactly when its file is in the tree.
        std::string expected;
        for (const auto& [archive, file] : {std::pair{small1, "small1.dll"}, std::pair{small2, "small2.dll"}}) {
            if (fs::exists(tree / "lib" / file)) expected += record(archive);
        }
        EXPECT_EQ(installed_list(), expected);
        // nginx writes its log line once it has noticed the client is gone,
        // which may be well after the installer has exited.
        const std::size_t runs = signal == SIGINT ? 1 : 2;
        // Waiting here also fixes the order of the log: otherwise the second run's line could land
        // before the first's, and the checks on second[0] and second[1] would look at the wrong
        // runs.
        EXPECT_TRUE(wait_for([&] { return web->requests("/slow/" + big).size() >= runs; }));
    }
    const std::vector<nginx_server::logged_request> second = web->requests("/slow/" + big);
    ASSERT_EQ(second.size(), 2u);
    // nginx logs "-" for a header that was not sent, so the first run asked for the whole archive.
    EXPECT_EQ(second[0].range, "-");
    EXPECT_NE(second[1].range, "-") << "the second run asked for the rest only";

    const process_result rerun = root.run({"install", "big", "--yes"}, fast());
    ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(installed_list(), record(small1) + record(small2) + record(big));
    EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
}

TEST_F(Faults, AnUpgradeKilledDuringItsUnpackRecordsNoArchiveWhoseFilesAreGone) {
    const std::string first = repo.pack("app", "1.0", "1", {{"bin/app.txt", "one"}});
    repo.index();
    serve();
    ASSERT_EQ(root.run({"install", "app", "--yes"}, fast()).exit_status, 0);
    ASSERT_EQ(installed_list(), record(first));

    // The new release brings a dependency that takes a few seconds to unpack.
    const std::string block(16 << 20, '\0');
    fixture7z::file_list bulk_files;
    for (int i = 0; i < 8; ++i) bulk_files.push_back({"data/" + std::to_string(i) + ".bin", block});
    const std::string bulk = repo.pack("bulka", "1.0", "1", bulk_files);
    const std::string second = repo.pack("app", "2.0", "1", {{"bin/app.txt", "two"}}, {"bulka"});
    repo.index();
    ASSERT_EQ(root.run({"update"}, fast()).exit_status, 0);
    {
        background_run upgrade(root.argv({"upgrade", "app@2.0", "--yes"}), installer_environment(fast()),
                               scratch.path() / "upgrade");
        // Caught while the dependency is written: its first file is in place
        // and its last is not, or its blocks are written under temporary
        // names (a block decoded in parts lands whole at its end).
        const auto unpacking = [&] {
            // data does not exist until the dependency is being unpacked. With an error_code the
            // iterator then equals the end and the loop is skipped, where the other constructor
            // would throw.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(tree / "data", ec))
                if (entry.path().filename().string().starts_with(".tmp.")) return true;
            return fs::exists(tree / "data/0.bin") && !fs::exists(tree / "data/7.bin");
        };
        const bool caught = wait_for([&] { return unpacking() || !upgrade.running(); });
        ASSERT_TRUE(caught && upgrade.running()) << "the unpack was not caught in progress: " << upgrade.err();
        upgrade.kill_now();
    }
    // The old files go before the new release arrives, so a kill in between leaves neither. A
    // leftover record would then claim a bin/app.txt that is not there, hence the two checks
    // together.
    EXPECT_FALSE(fs::exists(tree / "bin/app.txt")) << "the old release was removed";
    EXPECT_EQ(installed_list(), "") << "the removed release is no longer claimed";

    // A plain install, as no release is on record to upgrade from. It has to cope, without
    // --force, with blocks that the killed upgrade already wrote.
    const process_result rerun = root.run({"install", "app@2.0", "--yes"}, fast());
    ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(read_file(tree / "bin/app.txt"), "two");
    EXPECT_EQ(fs::file_size(tree / "data/1.bin"), block.size());
    EXPECT_EQ(installed_list(), record(bulk) + record(second));
}

TEST_F(Faults, ASecondRunOnTheSameTreeIsRefusedAndTheFirstIsUnaffected) {
    publish_download_set();
    serve();
    ASSERT_EQ(root.run({"update"}, fast()).exit_status, 0);

    background_run first(root.argv({"install", "big", "--yes"}), installer_environment(slow()),
                         scratch.path() / "first");
    // The partial archive shows that the first run is past its startup and at work in the tree, so
    // the runs below cannot get there before it.
    const bool downloading =
        wait_for([&] { return fs::exists(tree / "packages" / (".tmp." + big)) || !first.running(); });
    ASSERT_TRUE(downloading && first.running()) << first.err();

    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "small1", "--yes"},
                                                 std::vector<std::string>{"list"}}) {
        SCOPED_TRACE(args[0]);
        const process_result second = root.run(args, fast());
        EXPECT_EQ(second.exit_status, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "another tessary-install is using " + tree.string() + "\n");
    }
    // The other variant's tree is a different lock.
    EXPECT_EQ(root.run({"list", "--vstatic"}, fast()).exit_status, 0);

    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(installed_list(), record(small1) + record(small2) + record(big));
    EXPECT_EQ(read_file(tree / "bin/big.bin"), noise(big_size, 7));
    // Only the update and the refused runs use /repo/; the first install fetches through /slow/.
    EXPECT_EQ(web->request_count("/repo/" + small1), 0u) << "the refused run fetched nothing";
}

// A small tmpfs mounted over the tree, unmounted again whatever happens.
class tmpfs_mount {
public:
    // A failed mount is kept as text, not thrown, so that a test without the needed privilege can
    // skip. errno is read at once, before another call can overwrite it.
    tmpfs_mount(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string options = "size=" + size;
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    // MNT_DETACH takes the mount out of the directory tree even while a file in it is still open.
    // A plain unmount would then fail as busy, and the scratch directory could not be removed.
    ~tmpfs_mount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(Faults, AFullDiskFailsTheRunAndKeepsTheRecordsAndTheIndex) {
    publish_download_set();
    // 8,388,608 zero bytes pack very small, so the archive fits on a 2 MiB disk and its content
    // does not.
    const std::string wide = repo.pack("wide", "1.0", "1", {{"share/wide.bin", std::string(8 << 20, '\0')}});
    repo.index();
    serve();
    // Mounted before the first install, since a mount hides what the directory held. Being a
    // local, it is unmounted before the fixture removes scratch.
    tmpfs_mount disk(tree, "2m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs for the tree is not permitted here: " << disk.why();

    const process_result first = root.run({"install", "small1", "--yes"}, fast());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::string records = installed_list();
    ASSERT_EQ(records, record(small1));
    const std::string index = read_file(tree / "index.7z");
    const std::string signature = read_file(tree / "index.7z.sig");

    // The big archive does not fit the cache; the wide one fits, but its content does not fit the tree.
    const process_result download = root.run({"install", "big", "--yes"}, fast());
    // The disk holds 2,097,152 bytes, fewer than the 3,000,000 of big alone. The failed download
    // exits with 20, the failed unpack below with 1.
    EXPECT_EQ(download.exit_status, 20);
    EXPECT_TRUE(download.err.starts_with("disk write failed\n")) << download.err;
    EXPECT_FALSE(fs::exists(tree / "packages" / big));
    // small2 comes before big: unpacked while big downloads, unless the full
    // disk refused it too, and on record exactly when it is in the tree.
    const bool small2_written = fs::exists(tree / "lib" / "small2.dll");
    const std::string after_download = records + (small2_written ? record(small2) : "");
    EXPECT_EQ(installed_list(), after_download);

    const process_result unpack = root.run({"install", "wide", "--yes"}, fast());
    EXPECT_EQ(unpack.exit_status, 1);
    const fs::path target = tree / "share" / "wide.bin";
    // The unpack's own message comes first; a full disk may also refuse the records that follow it.
    const std::string first_line = unpack.err.substr(0, unpack.err.find('\n') + 1);
    EXPECT_TRUE(first_line == "write failed: " + target.string() + "\n" ||
                first_line == "cannot create output file: " + target.string() + "\n")
        << unpack.err;

    EXPECT_EQ(installed_list(), after_download);
    EXPECT_EQ(read_file(tree / "index.7z"), index);
    EXPECT_EQ(read_file(tree / "index.7z.sig"), signature);
    EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
    // Still usable: it lists, and once space is freed it installs.
    EXPECT_EQ(root.run({"list"}, fast()).out, small1 + "\n" + (small2_written ? small2 + "\n" : ""));
    // The unpacked remains and the cached archive both take space. fs::remove returns false for a
    // file that is not there, so this works whether or not the failed run left its output behind.
    fs::remove(target);
    fs::remove(tree / "packages" / wide);
    const process_result after = root.run({"install", "small2", "--yes"}, fast());
    EXPECT_EQ(after.exit_status, 0) << after.err;
    // Holds on both paths: small2 is either installed now or was on record already, and must
    // appear once.
    EXPECT_EQ(installed_list(), record(small1) + record(small2));
}

}  // namespace
}  // namespace tessary::install::e2e
