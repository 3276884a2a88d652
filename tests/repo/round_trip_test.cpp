// A repository published with tessary-repo, served over loopback HTTPS and
// used by the installer: update, install, upgrade after a new release, uninstall.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "tests/repo/repo_tool.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using fixture7z::read_file;
using fixture7z::write_file;
using testing::process_result;

// publish() hands the private half to the index command and the public half to verify.
const fs::path signing_key = fs::path(TESSARY_TEST_KEY_DIR) / "index-private.pem";
const fs::path trusted_key = fs::path(TESSARY_TEST_KEY_DIR) / "index-public.pem";

// Holds one scratch directory with the repository and the installation root side by side, plus the
// server between them. A test calls pack() for each archive, then publish(), then installer_run(),
// and checks the result in tree.
class RoundTripTest : public ::testing::Test {
protected:
    // Declared before the paths because their initializers call scratch.path(), and members are
    // initialized in declaration order.
    testing::scratch_dir scratch;
    fs::path repo = scratch.path() / "repo";
    fs::path root = scratch.path() / "root";
    // The directory name matches the "shared" variant that publish() passes to index and verify.
    fs::path tree = root / "shared";
    testing::https_test_server server;
    fs::path installer;

    void SetUp() override {
        fs::create_directories(repo);
        // The installer runs from a copy inside root. No test command names a destination, while
        // the checks look in tree, right beside this copy.
        installer = testing::copy_executable_to(TESSARY_TESTKEY_INSTALLER, root);
    }

    // Builds one archive in repo from the given path and content pairs. Each dependency is an
    // exact archive file name such as zlib-1.3.1-1.7z, so it pins a revision as well as a version.
    void pack(const std::string& name, const std::string& version, const std::string& revision,
              const fixture7z::file_list& files, const std::vector<std::string>& deps = {}) {
        // Name, version and revision all go into the directory name, so files of
        // stage-zlib-1.3.1-1 cannot end up in the archive made from stage-zlib-1.3.1-2.
        fs::path staging = scratch.path() / ("stage-" + name + "-" + version + "-" + revision);
        for (const auto& [path, bytes] : files) write_file(staging / path, bytes);
        std::vector<std::string> args{"pack", staging.string(), "--repo", repo.string(), "--name", name,
                                      "--version", version, "--revision", revision, "--artifact",
                                      name == "app" ? "exe" : "dll"};
        for (const auto& d : deps) {
            args.push_back("--dep");
            args.push_back(d);
        }
        auto r = repo_testing::run_repo_tool(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }

    // Indexes, checks and (re)serves the whole repository directory.
    void publish() {
        // Indexing comes first because verify checks its result, and the loop below must find the
        // new index files. Repeat the whole sequence after each round of pack() calls.
        auto indexed = repo_testing::run_repo_tool(
            {"index", repo.string(), "--variant", "shared", "--key", signing_key.string()});
        ASSERT_EQ(indexed.exit_status, 0) << indexed.err;
        auto verified = repo_testing::run_repo_tool({"verify", repo.string(), "--key", trusted_key.string(),
                                                     "--variant", "shared"});
        ASSERT_EQ(verified.exit_status, 0) << verified.err;
        // The URL path is the path below repo with forward slashes, so repo/index.7z is served as
        // /index.7z.
        for (const auto& e : fs::recursive_directory_iterator(repo)) {
            if (e.is_regular_file())
                server.serve_file("/" + e.path().lexically_relative(repo).generic_string(), e.path());
        }
    }

    process_result installer_run(std::vector<std::string> args) {
        args.insert(args.begin(), installer.string());
        testing::process_options options;
        // The shared variant's own URL variable gets no value, leaving the loopback server as the
        // one repository address given here. SSL_CERT_FILE names the test authority, since the
        // server's certificate is not one a system store would know.
        options.environment = {{"TESSARY_REPO_URL", server.base_url()},
                               {"TESSARY_REPO_URL_SHARED", std::nullopt},
                               {"SSL_CERT_FILE", testing::test_ca_file().string()}};
        return testing::run_process(args, options);
    }

    std::string installed_list() { return read_file(tree / "installed.list"); }
    // Builds the expected line of installed.list: archive name, space, digest, newline. The digest
    // is computed from the published file, so the archive must still be in repo.
    std::string record(const std::string& archive) {
        return archive + " " + sha256_file(repo / archive).value() + "\n";
    }
};


// Both zlib releases are available from the start, so the first install has to follow app's pinned
// dependency instead of taking the newest zlib.
TEST_F(RoundTripTest, UpdateInstallUpgradeAndUninstallAgainstAPublishedRepository) {
    // Two releases of zlib; app 2.0-1 is built against the first.
    pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib r1"}, {"include/zlib.h", "#define ZLIB 1\n"}});
    pack("zlib", "1.3.1", "2", {{"bin/zlib1.dll", "zlib r2"}, {"include/zlib.h", "#define ZLIB 2\n"}});
    pack("app", "2.0", "1", {{"bin/app.exe", "app r1"}, {"share/app/readme.txt", "first"}},
         {"zlib-1.3.1-1.7z"});
    // A failed ASSERT inside publish() only returns from publish(); this wrapper is what ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(publish());

    auto updated = installer_run({"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.out << updated.err;
    EXPECT_EQ(read_file(tree / "index.7z"), read_file(repo / "index.7z"));
    EXPECT_EQ(read_file(tree / "index.7z.sig"), read_file(repo / "index.7z.sig"));

    auto installed = installer_run({"install", "app", "--yes"});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "app r1");
    // Only app was requested, so zlib arrives as its dependency. "zlib r2" here would mean the pin
    // was ignored.
    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "zlib r1");
    EXPECT_EQ(read_file(tree / "share/app/readme.txt"), "first");
    // Neither name is among the packed files, and neither may appear in the installed tree.
    EXPECT_FALSE(fs::exists(tree / "meta-info.json"));
    EXPECT_FALSE(fs::exists(tree / "meta-files.txt"));
    // An exact comparison: the dependency is recorded before the archive that needs it, and no
    // further record is allowed.
    EXPECT_EQ(installed_list(), record("zlib-1.3.1-1.7z") + record("app-2.0-1.7z"));

    // A new release of app, now built against zlib's second release.
    pack("app", "2.0", "2", {{"bin/app.exe", "app r2"}, {"share/app/readme.txt", "second"}},
         {"zlib-1.3.1-2.7z"});
    ASSERT_NO_FATAL_FAILURE(publish());
    auto refreshed = installer_run({"update"});
    ASSERT_EQ(refreshed.exit_status, 0) << refreshed.out << refreshed.err;
    // The repository index was rebuilt after the first update, so a kept older copy would differ
    // here.
    EXPECT_EQ(read_file(tree / "index.7z"), read_file(repo / "index.7z"));

    auto upgraded = installer_run({"upgrade", "app", "--yes"});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "app r2");
    // The upgrade names app alone, yet zlib has to move too, because app 2.0-2 depends on
    // zlib-1.3.1-2.7z.
    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "zlib r2");
    EXPECT_EQ(read_file(tree / "include/zlib.h"), "#define ZLIB 2\n");
    EXPECT_EQ(read_file(tree / "share/app/readme.txt"), "second");
    // Searching instead of comparing the whole text leaves the order of records open. Old archives
    // are looked up by name alone, so a leftover line fails with whatever digest it carries.
    std::string records = installed_list();
    EXPECT_EQ(records.find("app-2.0-1.7z"), std::string::npos) << records;
    EXPECT_EQ(records.find("zlib-1.3.1-1.7z"), std::string::npos) << records;
    EXPECT_NE(records.find(record("app-2.0-2.7z")), std::string::npos) << records;
    EXPECT_NE(records.find(record("zlib-1.3.1-2.7z")), std::string::npos) << records;

    auto removed = installer_run({"uninstall", "app", "--yes"});
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    // The include directory came from zlib alone, so its absence shows that the dependency was
    // removed along with app.
    for (const char* gone : {"bin", "include", "share"})
        EXPECT_FALSE(fs::exists(tree / gone)) << gone;
    EXPECT_EQ(installed_list(), "");
}

}  // namespace
}  // namespace tessary::install
