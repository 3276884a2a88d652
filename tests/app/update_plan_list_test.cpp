// update, plan and list through the real installer: a signed repository on
// the loopback HTTPS server, a fresh root, the command, and the exact output,
// status and tree that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using fixture7z::read_file;
using fixture7z::snapshot_tree;
using fixture7z::write_file;
using testing::process_result;

// The plan test puts these same bytes in packages/, so their SHA-256 matches the digest in the
// catalogue. They are 18 bytes long while the catalogue says 1000; the expected plans say 1000, so
// they report catalogue sizes, not file sizes.
const std::string cached_zlib_bytes = "zlib archive bytes";

// zlib (cached in the tests below), curl needing zlib, and a pair of
// archives that need each other.
std::string catalogue(std::string_view variant, std::string_view zlib_sha256) {
    // The raw string is broken off only where the variant and the zlib digest go in. The loop
    // entries leave out artifact, version, revision and description, which gives the listing test
    // its blank cells. meta_deps names direct needs, while curl's meta_alldeps repeats zlib with
    // its size of 1000, the dependency total the plans expect.
    return R"({"schema_version":1,"variant":")" + std::string(variant) + R"(","base_url":"","archives":[
  {"path":"zlib-1.3-1.7z","name":"zlib","artifact":"lib","version":"1.3","revision":1,
   "description":"compression library","size":1000,"sha256":")" + std::string(zlib_sha256) + R"(",
   "meta_deps":{"archives":[]},"meta_alldeps":{"archives":[]}},
  {"path":"curl-8.5-2.7z","name":"curl","artifact":"exe","version":"8.5.0","revision":12,
   "description":"command line tool and library for transferring data with URLs, long enough to need wrapping",
   "size":2000,"sha256":"00",
   "meta_deps":{"archives":["zlib-1.3-1.7z"]},
   "meta_alldeps":{"archives":[{"path":"zlib-1.3-1.7z","size":1000,"sha256":"00"}]}},
  {"path":"loop-a.7z","name":"loopa","meta_deps":{"archives":["loop-b.7z"]},
   "meta_alldeps":{"archives":[{"path":"loop-b.7z"}]}},
  {"path":"loop-b.7z","name":"loopb","meta_deps":{"archives":["loop-a.7z"]},
   "meta_alldeps":{"archives":[{"path":"loop-a.7z"}]}}
]})";
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own root, its
// own server and request counts from zero. The installer runs as a separate process; the tests
// judge it by its output, its exit status, the requests it sends and the files it leaves.
class InstallerCommands : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    testing::https_test_server server;
    fs::path root;
    fs::path tree;
    fs::path installer;
    std::string zlib_sha256;
    // The pair as last published, not as last fetched: another publish call replaces both strings,
    // so a test that needs the earlier bytes copies them first.
    std::string published_archive;
    std::string published_signature;

    void SetUp() override {
        // fs::canonical fails on a path that does not exist, so the directory is made first. The
        // resolved form matters because the plan test compares the printed root as text.
        fs::create_directories(scratch.path() / "root");
        root = fs::canonical(scratch.path() / "root");
        tree = root / "shared";
        // No test passes a root as an argument. The executable is copied into the root, and the
        // expected plans show that directory as Root and its shared subdirectory as the tree.
        installer = testing::copy_executable_to(TESSARY_TESTKEY_INSTALLER, root);
        const fs::path sample = scratch.path() / "zlib-sample";
        write_file(sample, cached_zlib_bytes);
        zlib_sha256 = sha256_file(sample).value();
        publish("shared");
    }

    // Signs a catalogue of the variant and serves it at /repo/.
    void publish(std::string_view variant) {
        const fs::path dir = scratch.path() / ("published-" + std::string(variant));
        fs::create_directories(dir);
        ASSERT_TRUE(fixture7z::make_signed_index(dir, catalogue(variant, zlib_sha256)));
        published_archive = read_file(dir / "index.7z");
        published_signature = read_file(dir / "index.7z.sig");
        server.serve("/repo/index.7z", published_archive);
        server.serve("/repo/index.7z.sig", published_signature);
    }

    // TESSARY_REPO_URL is always defined, so no run can reach the built-in endpoint.
    process_result run_with_repo_variable(std::vector<std::string> args, const std::string& repo_variable) {
        args.insert(args.begin(), installer.string());
        testing::process_options options;
        // An empty repo_variable still defines the variable, which is how the empty-variable case
        // is made. SSL_CERT_FILE names the test authority, so that the loopback server's
        // certificate can be verified.
        options.environment = {{"TESSARY_REPO_URL", repo_variable},
                               {"TESSARY_REPO_URL_SHARED", std::nullopt},
                               {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"SSL_CERT_FILE", testing::test_ca_file().string()}};
        return testing::run_process(args, options);
    }
    process_result run(std::vector<std::string> args) {
        return run_with_repo_variable(std::move(args), server.url("/repo/"));
    }

    std::string local_archive() { return read_file(tree / "index.7z"); }
};

// A second update with nothing changed must ask for both files again: each count is 2, where a run
// that relied on the stored pair would leave it at 1.
TEST_F(InstallerCommands, UpdateStoresThePairSilentlyAndFetchesEveryTime) {
    const process_result first = run({"update"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(local_archive(), published_archive);
    EXPECT_EQ(read_file(tree / "index.7z.sig"), published_signature);

    const process_result second = run({"update"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(server.request_count("/repo/index.7z"), 2u);
    EXPECT_EQ(server.request_count("/repo/index.7z.sig"), 2u);
}

// The cases share one server and one tree and run in order. The server keeps what a case did to
// it, so the 404 set by the third case is still there for the last two, which must fail before
// sending a request.
TEST_F(InstallerCommands, AFailedUpdateSays20AndKeepsTheLocalPair) {
    ASSERT_EQ(run({"update"}).exit_status, 0);
    // Taken after a good update, so every case is held to the same stored pair. Comparing the
    // whole tree also catches files a failed run leaves beside it.
    const auto before = snapshot_tree(tree);
    const std::string good_archive = published_archive;
    std::string flipped = good_archive;
    // One changed bit in the middle keeps the length, and the signature on the server is still the
    // one made for the unchanged archive.
    flipped[flipped.size() / 2] ^= 0x01;

    struct failure_case {
        const char* name;
        std::function<void()> repository;
        std::vector<std::string> args;
        bool empty_repo_variable;
        std::string err;
    };
    const failure_case cases[] = {
        {"flipped-byte", [&] { server.serve("/repo/index.7z", flipped); }, {"update"}, false,
         "index signature rejected\n"},
        {"other-variant", [&] { publish("static"); }, {"update"}, false,
         "fetched index variant 'static' does not match 'shared'; not writing local index\n"},
        {"not-found", [&] { server.respond("/repo/index.7z", {404, "no"}); }, {"update"}, false,
         "HTTP 404\n"},
        {"no-trailing-slash", [] {}, {"update", "--repo=" + server.url("/repo")}, false,
         "repository URL must end with /\n"},
        {"empty-variable", [] {}, {"update"}, true,
         "no repository URL for variant 'shared' (pass --repo or set TESSARY_REPO_URL)\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.repository();
        const std::size_t requests = server.request_count();
        const process_result r = run_with_repo_variable(c.args, c.empty_repo_variable ? "" : server.url("/repo/"));
        EXPECT_EQ(r.exit_status, 20);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot_tree(tree), before);
        // Two arguments mark the case that passes --repo. This case and the empty variable are
        // turned down before any request; the others need the server's answer to fail.
        if (c.args.size() > 1 || c.empty_repo_variable)
            EXPECT_EQ(server.request_count(), requests) << "no request before the URL is accepted";
    }
}

struct plan_case {
    const char* name;
    std::string installed_list;
    std::vector<std::string> args;
    int status;
    std::string out;  // "{root}" stands for the installer's root
    std::string err;
};

std::string with_root(std::string text, const std::string& root) {
    // The search goes on behind the inserted root, so a root that itself contained the marker
    // could not loop forever. With root "/r", "{root}/shared" becomes "/r/shared" and the search
    // resumes at position 2. The 6 is the length of the marker.
    for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + root.size()))
        text.replace(at, 6, root);
    return text;
}

TEST_F(InstallerCommands, PlanPrintsTheTextOrJsonFormAndItsStatus) {
    const std::string figures_tail =
        "Root archive: curl-8.5-2.7z  2000 bytes\n"
        "Deps total:   1000 bytes\n";
    // Cached and download figures cover only archives still to be installed. With nothing
    // installed, zlib is in packages/ and curl is not, giving 1000 cached and 2000 to download.
    // With curl installed, only zlib remains, giving 1000 and 0; with both installed, both figures
    // are 0.
    const plan_case cases[] = {
        {"fresh-tree-fetches-and-plans", "", {"plan", "curl"}, 0,
         "Install order:\n"
         "  zlib-1.3-1.7z\n"
         "  curl-8.5-2.7z\n"
         "\n"
         "Root:         {root}\n"
         "Tree:         shared  ({root}/shared)\n"
         "Package:      curl\n" + figures_tail +
         "Cached:       1000 bytes\n"
         "To download:  1 archives, 2000 bytes\n",
         ""},
        {"all-installed", "zlib-1.3-1.7z\ncurl-8.5-2.7z\n", {"plan", "curl"}, 0,
         "Root:         {root}\n"
         "Tree:         shared  ({root}/shared)\n"
         "Package:      curl\n" + figures_tail +
         "Cached:       0 bytes\n"
         "To download:  0 (all cached)\n",
         ""},
        {"json", "curl-8.5-2.7z\n", {"plan", "curl", "--json"}, 0,
         R"({"root_path":"{root}","tree":"shared","tree_path":"{root}/shared","package_name":"curl",)"
         R"("root_archive":"curl-8.5-2.7z","root_archive_size":2000,"deps_total_size":1000,)"
         R"("cache_hit_bytes":1000,"to_download_bytes":0,"to_download_count":0,)"
         R"("install_order":["zlib-1.3-1.7z"]})" "\n",
         ""},
        {"json-nothing-to-do", "zlib-1.3-1.7z\n", {"plan", "zlib", "--json"}, 0,
         R"({"root_path":"{root}","tree":"shared","tree_path":"{root}/shared","package_name":"zlib",)"
         R"("root_archive":"zlib-1.3-1.7z","root_archive_size":1000,"deps_total_size":0,)"
         R"("cache_hit_bytes":0,"to_download_bytes":0,"to_download_count":0,"install_order":[]})" "\n",
         ""},
        {"cycle", "", {"plan", "loopa"}, 11, "", "dependency cycle detected\n"},
        {"unknown-package", "", {"plan", "nothing"}, 1, "", "unknown package: nothing\n"},
    };
    write_file(tree / "packages" / "zlib-1.3-1.7z", cached_zlib_bytes);
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, so no case sees the installed state of the one before.
        write_file(tree / "installed.list", c.installed_list);
        const process_result r = run(c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, with_root(c.out, root.string()));
        EXPECT_EQ(r.err, c.err);
    }
    // Only the first plan had to fetch (the pair and the probe for a trust
    // statement); later ones used the stored pair.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(local_archive(), published_archive);
}

// A rejected local index gives status 1 from plan and list, while a failed update gives 20.
TEST_F(InstallerCommands, ATamperedLocalIndexFailsUntilUpdateReplacesIt) {
    ASSERT_EQ(run({"update"}).exit_status, 0);
    std::string tampered = published_archive;
    tampered[tampered.size() / 2] ^= 0x01;
    write_file(tree / "index.7z", tampered);

    // The server still offers a good pair, yet neither command may fetch it to get past the bad
    // copy.
    const process_result planned = run({"plan", "curl"});
    EXPECT_EQ(planned.exit_status, 1);
    EXPECT_EQ(planned.out, "");
    EXPECT_EQ(planned.err, "index signature rejected\n");

    const process_result listed = run({"list", "--available"});
    EXPECT_EQ(listed.exit_status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "index signature rejected\n");
    EXPECT_EQ(local_archive(), tampered) << "a bad local copy is never replaced behind the user's back";

    // update must not depend on the stored copy being valid, or a damaged tree could not be
    // repaired with it.
    ASSERT_EQ(run({"update"}).exit_status, 0);
    EXPECT_EQ(local_archive(), published_archive);
    EXPECT_EQ(run({"plan", "curl"}).exit_status, 0);
}

TEST_F(InstallerCommands, ListShowsTheInstalledArchivesOrTheCatalogue) {
    const process_result empty = run({"list"});
    EXPECT_EQ(empty.exit_status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");

    // One line carries a digest after the name and the other does not; the listing must print the
    // bare name for both.
    write_file(tree / "installed.list", "zlib-1.3-1.7z " + zlib_sha256 + "\ncurl-8.5-2.7z\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--installed"},
                                                 {"list", "--available=false"}}) {
        const process_result installed = run(args);
        EXPECT_EQ(installed.exit_status, 0) << installed.err;
        EXPECT_EQ(installed.out, "zlib-1.3-1.7z\ncurl-8.5-2.7z\n") << args.back();
    }
    EXPECT_EQ(server.request_count(), 0u) << "the installed listing needs no index";

    // Standard output is a pipe here: no wrapping however long the description.
    const process_result available = run({"list", "--available"});
    EXPECT_EQ(available.exit_status, 0) << available.err;
    EXPECT_EQ(available.err, "");
    // Columns are as wide as their longest cell and stand two spaces apart. After "loopa" come the
    // gap of 2, then version 7+2, revision 8+2 and type 4+2, all blank: 27 spaces before an empty
    // description.
    EXPECT_EQ(available.out,
              "name   version  revision  type  description\n"
              "zlib   1.3      1         lib   compression library\n"
              "curl   8.5.0    12        exe   command line tool and library for transferring data with URLs, "
              "long enough to need wrapping\n"
              "loopa" + std::string(27, ' ') + "\n" +
              "loopb" + std::string(27, ' ') + "\n");
}

// With no local index, list has to fetch one, so the server's failure becomes the command's, with
// status 1 rather than update's 20. The signature is still served, yet no archive may be left in
// the tree.
TEST_F(InstallerCommands, ListAvailableFailsWhenTheIndexCannotBeFetched) {
    server.respond("/repo/index.7z", {404, "no"});
    const process_result r = run({"list", "--available"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP 404\n");
    EXPECT_FALSE(fs::exists(tree / "index.7z"));
}

}  // namespace
}  // namespace tessary::install
