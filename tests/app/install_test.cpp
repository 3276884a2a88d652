// install through the real installer: archives made at test time, a signed
// index on the loopback HTTPS server, a fresh root, then the command's
// output, status, requests and the tree it leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
using fixture7z::write_file;
using testing::process_result;

// One published archive and what the index says about it.
struct package {
    // Serves as the key in find(), as the file name below the published directory and as the last
    // part of the URL under /repo/.
    std::string path;
    std::string name;
    std::vector<std::string> deps;     // direct
    std::vector<std::string> alldeps;  // everything below, any order
    fixture7z::file_list payload;
    // Empty until build_archives() has packed the archive and hashed the resulting file; size is
    // filled at the same moment.
    std::string sha256;  // of the archive as built
    std::uint64_t size = 0;
    std::string vt_json;  // the entry's "virustotal" value, when any
};

package make_package(std::string path, std::string name, std::vector<std::string> deps,
                     std::vector<std::string> alldeps, fixture7z::file_list payload) {
    package p;
    p.path = std::move(path);
    p.name = std::move(name);
    p.deps = std::move(deps);
    p.alldeps = std::move(alldeps);
    p.payload = std::move(payload);
    return p;
}

// app -> mid -> {left, right} -> base: a chain on top of a diamond; and a
// pair of archives that need each other.
std::vector<package> packages() {
    // Dependencies stand before the archives that need them, because build_archives() walks this
    // list once and copies each dependency's size and digest into its dependents. The loop pair
    // cannot satisfy this: loop-a is packed while loop-b still has size 0 and no digest.
    return {
        make_package("base-1-1.7z", "base", {}, {}, {{"bin/base.txt", "base v1"}, {"sub/meta-x", "nested meta"}}),
        make_package("left-1-1.7z", "left", {"base-1-1.7z"}, {"base-1-1.7z"}, {{"lib/left.txt", "left"}}),
        make_package("right-1-1.7z", "right", {"base-1-1.7z"}, {"base-1-1.7z"}, {{"lib/right.txt", "right"}}),
        make_package("mid-1-1.7z", "mid", {"left-1-1.7z", "right-1-1.7z"}, {"left-1-1.7z", "right-1-1.7z", "base-1-1.7z"},
         {{"lib/mid.txt", "mid"}}),
        make_package("app-1-1.7z", "app", {"mid-1-1.7z"}, {"mid-1-1.7z", "left-1-1.7z", "right-1-1.7z", "base-1-1.7z"},
         {{"bin/app.txt", "app"}}),
        make_package("loop-a.7z", "loopa", {"loop-b.7z"}, {"loop-b.7z"}, {{"a.txt", "a"}}),
        make_package("loop-b.7z", "loopb", {"loop-a.7z"}, {"loop-a.7z"}, {{"b.txt", "b"}}),
    };
}

// The order expected for app: base precedes left and right, which both need it, then comes mid,
// which needs those two, and app is last.
const std::vector<std::string> app_order = {"base-1-1.7z", "left-1-1.7z", "right-1-1.7z", "mid-1-1.7z",
                                            "app-1-1.7z"};

// The opening bracket makes the length 1, so a comma is added once something follows it: {"a",
// "b"} becomes ["a","b"] and an empty list becomes []. Items are not escaped, so they must not
// contain quotes or backslashes.
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
    return out + "]";
}

// SetUp() builds the archives but serves nothing. A test first adjusts the catalogue or the
// overrides, then calls publish() to sign and serve that state, and then starts the installer with
// run(). Each test has its own directory, server and catalogue.
class InstallCommand : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    testing::https_test_server server;
    fs::path root;
    fs::path tree;
    fs::path installer;
    // Its initializer reads scratch, so scratch has to be declared earlier in the class.
    fs::path published = scratch.path() / "published";
    std::vector<package> catalogue = packages();
    // Digest the index entry gives, and the digest the all-dependency lists
    // give, when a test wants them to differ from the archive's real one.
    std::map<std::string, std::string> index_sha_override;
    // Keyed by the dependency's path, so an entry here changes the digest in every list that names
    // that archive.
    std::map<std::string, std::string> alldeps_sha_override;

    void SetUp() override {
        fs::create_directories(scratch.path() / "root");
        // canonical() fails on a path that does not exist, so the directory is created first.
        root = fs::canonical(scratch.path() / "root");
        // The path is set but the directory is not created, which lets tests check that a run left
        // nothing there.
        tree = root / "shared";
        installer = testing::copy_executable_to(TESSARY_TESTKEY_INSTALLER, root);
        build_archives();
    }

    package& find(const std::string& path) {
        // The reference points into catalogue, so a test can edit a payload or vt_json through it.
        // Adding packages to the vector could invalidate it.
        for (package& p : catalogue)
            if (p.path == path) return p;
        throw std::runtime_error("no package " + path);
    }

    // Bottom-up, so each archive's meta-alldeps.json can carry real digests.
    void build_archives() {
        // One pass in catalogue order: p.sha256 and p.size are set at the end of a turn and read
        // in later turns through find(). Calling this again after a payload change refreshes the
        // digests, including those embedded in dependents later in the list.
        for (package& p : catalogue) {
            std::string alldeps = "[";
            for (const std::string& dep : p.alldeps) {
                const package& d = find(dep);
                alldeps += std::string(alldeps.size() > 1 ? "," : "") + R"({"path":")" + d.path +
                           R"(","size":)" + std::to_string(d.size) + R"(,"sha256":")" + d.sha256 + "\"}";
            }
            alldeps += "]";
            std::string files;
            // Only payload names are listed; the four metadata files appended below do not appear
            // in meta-files.txt.
            for (const auto& [name, bytes] : p.payload) files += name + "\n";
            // The metadata is appended to a copy, so p.payload stays unchanged and a second build
            // does not add those files twice.
            fixture7z::file_list content = p.payload;
            content.push_back({"meta-info.json", R"({"schema_version":1,"name":")" + p.name + "\"}"});
            content.push_back({"meta-deps.json", R"({"schema_version":1,"archives":)" + json_list(p.deps) + "}"});
            content.push_back({"meta-alldeps.json", R"({"schema_version":1,"archives":)" + alldeps + "}"});
            content.push_back({"meta-files.txt", files});
            const fs::path file = published / p.path;
            ASSERT_TRUE(fixture7z::make_7z_from_files(file, content));
            p.sha256 = sha256_file(file).value();
            p.size = fs::file_size(file);
        }
    }

    // An override wins even when it is an empty string, which index_json() turns into an entry
    // with no sha256 field.
    std::string index_sha(const package& p) {
        const auto o = index_sha_override.find(p.path);
        return o != index_sha_override.end() ? o->second : p.sha256;
    }
    std::string alldeps_sha(const package& p) {
        const auto o = alldeps_sha_override.find(p.path);
        return o != alldeps_sha_override.end() ? o->second : p.sha256;
    }

    // Built from the catalogue at each call, so later edits and overrides take effect at the next
    // publish(). The overrides reach this index alone; the meta-alldeps.json inside each archive
    // was packed with the real digests.
    std::string index_json() {
        std::string entries;
        for (const package& p : catalogue) {
            std::string alldeps;
            for (const std::string& dep : p.alldeps) {
                const package& d = find(dep);
                // The digest belongs to the dependency d, not to the entry p that lists it.
                const std::string sha = alldeps_sha(d);
                alldeps += std::string(alldeps.empty() ? "" : ",") + R"({"path":")" + d.path + R"(","size":)" +
                           std::to_string(d.size) + (sha.empty() ? "" : R"(,"sha256":")" + sha + "\"") + "}";
            }
            const std::string sha = index_sha(p);
            entries += std::string(entries.empty() ? "" : ",\n") + R"({"path":")" + p.path + R"(","name":")" +
                       p.name + R"(","version":"1","revision":1,"size":)" + std::to_string(p.size) +
                       (sha.empty() ? "" : R"(,"sha256":")" + sha + "\"") + R"(,"meta_deps":{"archives":)" +
                       json_list(p.deps) + R"(},"meta_alldeps":{"archives":[)" + alldeps + "]}" +
                       (p.vt_json.empty() ? "" : R"(,"virustotal":)" + p.vt_json) + "}";
        }
        return R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)" + entries + "]}";
    }

    // Signs the catalogue as it stands and serves it with every archive at /repo/.
    void publish() {
        // The signature covers the index text as it is now, so overrides and vt_json must be set
        // before publish() is called. A later change needs another signing, as
        // TwoAlldepsListsDisagreeing does by hand.
        ASSERT_TRUE(fixture7z::make_signed_index(published, index_json()));
        server.serve("/repo/index.7z", read_file(published / "index.7z"));
        server.serve("/repo/index.7z.sig", read_file(published / "index.7z.sig"));
        for (const package& p : catalogue) server.serve("/repo/" + p.path, read_file(published / p.path));
    }

    // Puts the published archive, or other bytes, into the package cache.
    void cache(const std::string& path, std::optional<std::string> bytes = std::nullopt) {
        // An explicit string is written as given, even an empty one; leaving the argument out
        // copies the published archive, whose digest matches.
        write_file(tree / "packages" / path, bytes ? *bytes : read_file(published / path));
    }

    process_result run(std::vector<std::string> args, std::string input = {},
                       std::optional<std::string> repo_variable = std::nullopt) {
        // The vector becomes the whole command line, so the program's path goes in front of the
        // test's arguments.
        args.insert(args.begin(), installer.string());
        testing::process_options options;
        options.input = std::move(input);
        // Without repo_variable the run is pointed at the loopback server, while a passed string
        // replaces that address, as the offline test does with "". SSL_CERT_FILE names the test
        // authority's certificate file for the HTTPS connection.
        options.environment = {{"TESSARY_REPO_URL", repo_variable ? *repo_variable : server.url("/repo/")},
                               {"TESSARY_REPO_URL_SHARED", std::nullopt},
                               {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"SSL_CERT_FILE", testing::test_ca_file().string()}};
        return testing::run_process(args, options);
    }

    // Sums the catalogue's archive URLs and leaves out the index and its signature, so a run that
    // fetched just the index counts as 0. The counts accumulate over a test, so tests with several
    // runs compare with an earlier total.
    std::size_t archive_requests() {
        std::size_t n = 0;
        for (const package& p : catalogue) n += server.request_count("/repo/" + p.path);
        return n;
    }

    // Each line is the path, a space and the archive's real digest; overrides are not consulted.
    // An archive recorded without a digest therefore has to be spelled out by the test.
    std::string record_lines(const std::vector<std::string>& paths) {
        std::string out;
        for (const std::string& path : paths) out += path + " " + find(path).sha256 + "\n";
        return out;
    }
    std::string installed_list() { return read_file(tree / "installed.list"); }
};

// The closing blank line matters to starts_with(): an extra archive after the expected ones would
// take its place and fail the comparison.
std::string plan_order_block(const std::vector<std::string>& order) {
    std::string out = "Install order:\n";
    for (const std::string& path : order) out += "  " + path + "\n";
    return out + "\n";
}

TEST_F(InstallCommand, InstallsChainAndDiamondInOrderThenHasNothingToDo) {
    publish();
    const process_result first = run({"install", "app", "--yes"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(first.out.starts_with(plan_order_block(app_order))) << first.out;
    EXPECT_NE(first.out.find("To download:  5 archives"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("Proceed?"), std::string::npos);
    EXPECT_NE(first.out.find("\rDownload ["), std::string::npos);
    EXPECT_NE(first.out.find("\rUnpack [===================>] 100%"), std::string::npos) << first.out;
    EXPECT_TRUE(first.out.ends_with("(5/5)  app-1-1.7z\n")) << first.out;
    // base is needed by both left and right but must be fetched once. The loop pair is skipped
    // because app does not depend on it.
    for (const package& p : catalogue) {
        if (p.name.starts_with("loop")) continue;
        EXPECT_EQ(server.request_count("/repo/" + p.path), 1u) << p.path;
    }

    EXPECT_EQ(installed_list(), record_lines(app_order));
    EXPECT_EQ(read_file(tree / "bin/app.txt"), "app");
    EXPECT_EQ(read_file(tree / "lib/mid.txt"), "mid");
    // The four metadata files at the top level are left out of the tree, but a payload file in a
    // subdirectory is kept even though its name starts with "meta-".
    EXPECT_EQ(read_file(tree / "sub/meta-x"), "nested meta");
    for (const char* meta : {"meta-info.json", "meta-deps.json", "meta-alldeps.json", "meta-files.txt"})
        EXPECT_FALSE(fs::exists(tree / meta)) << meta;

    // Everything is installed and cached: the question is asked, nothing moves.
    const std::size_t requests = archive_requests();
    // There is no --yes here, so the bare newline answers the question and takes its default, yes.
    const process_result second = run({"install", "app"}, "\n");
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out.find("Install order:"), std::string::npos);
    EXPECT_TRUE(second.out.ends_with("To download:  0 (all cached)\nProceed? [Y/n] ")) << second.out;
    EXPECT_EQ(archive_requests(), requests);
    EXPECT_EQ(installed_list(), record_lines(app_order));
}

TEST_F(InstallCommand, DryRunShowsThePlanOnly) {
    publish();
    // Neither --yes nor any input is given, so the run can succeed only if a dry run needs no
    // answer.
    const process_result text = run({"install", "mid", "--dryrun"});
    EXPECT_EQ(text.exit_status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with(plan_order_block({"base-1-1.7z", "left-1-1.7z", "right-1-1.7z", "mid-1-1.7z"})));
    EXPECT_TRUE(text.out.ends_with(" bytes\n")) << "no question: " << text.out;

    const process_result json = run({"install", "mid", "--dryrun", "--json"});
    EXPECT_EQ(json.exit_status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\"root_path\":")) << json.out;
    EXPECT_TRUE(json.out.ends_with(
        R"("install_order":["base-1-1.7z","left-1-1.7z","right-1-1.7z","mid-1-1.7z"]})" "\n"))
        << json.out;

    // Both dry runs may read the index, but no archive is requested, and the checks below show
    // that no record or package cache is created either.
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_FALSE(fs::exists(tree / "installed.list"));
    EXPECT_FALSE(fs::exists(tree / "packages"));
}

TEST_F(InstallCommand, AnsweringNoCancels) {
    // Has to be set before publish(), because index_json() copies it into left's entry.
    find("left-1-1.7z").vt_json =
        R"({"url":"https://vt.example/left","detections":[{"engine":"Eng","category":"malicious","result":"Trojan.X"}]})";
    publish();
    struct answer_case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out_tail;
    };
    // The two questions have opposite defaults and statuses: refusing "Proceed?" exits 0, refusing
    // the detections exits 1. In the second case the single newline accepts "Proceed?", and the
    // next question meets the end of input and cancels. In the third, --yes skips the first
    // question, so "no" goes to the detections.
    const answer_case cases[] = {
        {"proceed-no", {"install", "left"}, "n\n", 0, "Proceed? [Y/n] cancelled\n"},
        {"virustotal-empty-answer", {"install", "left"}, "\n", 1,
         "Proceed? [Y/n] VirusTotal detections:\n  left-1-1.7z\n    https://vt.example/left\n"
         "    Eng: malicious Trojan.X\nInstall these packages anyway? [y/N] cancelled\n"},
        {"yes-still-asks-virustotal", {"install", "left", "--yes"}, "no\n", 1,
         "bytes\nVirusTotal detections:\n  left-1-1.7z\n    https://vt.example/left\n"
         "    Eng: malicious Trojan.X\nInstall these packages anyway? [y/N] cancelled\n"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result r = run(c.args, c.input);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
    }
    // Checked after all three cases together: none of the refusals may have fetched or recorded
    // anything.
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_FALSE(fs::exists(tree / "installed.list"));

    // --yes skips "Proceed?", so this line answers the detections question, and upper case is
    // accepted.
    const process_result accepted = run({"install", "left", "--yes"}, "YES\n");
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
    EXPECT_EQ(installed_list(), record_lines({"base-1-1.7z", "left-1-1.7z"}));
}

TEST_F(InstallCommand, ForceUnpacksAgainAndKeepsRecordPositions) {
    publish();
    // Fills the package cache and unpacks both archives, so the forced run below can work without
    // downloading.
    ASSERT_EQ(run({"install", "left", "--yes"}).exit_status, 0);
    write_file(tree / "bin/base.txt", "changed by hand");
    // Another archive recorded first, left's record carrying an outdated digest.
    write_file(tree / "installed.list",
               "other-9-9.7z\nleft-1-1.7z old\nbase-1-1.7z " + find("base-1-1.7z").sha256 + "\n");

    // base's record already carries the right digest, yet --force must put it back into the
    // install order and overwrite the edited file.
    const process_result r = run({"install", "left", "--yes", "--force"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(plan_order_block({"base-1-1.7z", "left-1-1.7z"}))) << r.out;
    EXPECT_EQ(read_file(tree / "bin/base.txt"), "base v1");
    // The record keeps its own line order, not the unpack order: left stays ahead of base although
    // base is unpacked first. left's outdated digest is replaced in place and the unrelated first
    // line is untouched.
    EXPECT_EQ(installed_list(), "other-9-9.7z\n" + record_lines({"left-1-1.7z", "base-1-1.7z"}));
    // The one request comes from the first install; the forced run adds none.
    EXPECT_EQ(server.request_count("/repo/base-1-1.7z"), 1u) << "the cached copy is reused";
}

TEST_F(InstallCommand, WrongCachedDigestIsDownloadedAgainAndGoodOnesAreReused) {
    publish();
    cache("base-1-1.7z", "stale bytes from an interrupted run");
    cache("left-1-1.7z");
    const process_result r = run({"install", "left", "--yes"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(server.request_count("/repo/base-1-1.7z"), 1u);
    // The cached copy matches its digest, so it is used without a request, while base's bad copy
    // costs one request and is overwritten with the published bytes.
    EXPECT_EQ(server.request_count("/repo/left-1-1.7z"), 0u);
    EXPECT_EQ(read_file(tree / "packages/base-1-1.7z"), read_file(published / "base-1-1.7z"));
    EXPECT_EQ(installed_list(), record_lines({"base-1-1.7z", "left-1-1.7z"}));
}

TEST_F(InstallCommand, DisagreeingDigestsStopBeforeAnyDownload) {
    struct digest_case {
        const char* name;
        std::map<std::string, std::string> index_sha;
        std::map<std::string, std::string> alldeps_sha;
        std::string err;
    };
    // 64 hexadecimal digits, the length of a SHA-256 digest, so the value is well formed and can
    // fail only by being different.
    const std::string other(64, 'e');
    const digest_case cases[] = {
        {"index-vs-alldeps", {{"base-1-1.7z", other}}, {}, "index sha256 and meta-alldeps sha256 disagree for base-1-1.7z\n"},
        // Late in the order: the archives before it pass, yet none is fetched.
        {"late-in-order", {}, {{"mid-1-1.7z", other}}, "index sha256 and meta-alldeps sha256 disagree for mid-1-1.7z\n"},
    };
    for (const digest_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both maps are replaced whole, which drops the previous case's override, and this must
        // happen before publish() writes the index.
        index_sha_override = c.index_sha;
        alldeps_sha_override = c.alldeps_sha;
        publish();
        // Nothing stored by the previous case's run may influence this one.
        fs::remove_all(tree);
        const process_result r = run({"install", "app", "--yes"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(archive_requests(), 0u);
        EXPECT_FALSE(fs::exists(tree / "installed.list"));
    }
}

TEST_F(InstallCommand, TwoAlldepsListsDisagreeing) {
    // Only app's list names base with another digest; mid's, left's and right's keep the real one.
    publish();
    // alldeps_sha_override would change base's digest in every list, so the index text is edited
    // directly instead.
    std::string json = index_json();
    const std::string real = find("base-1-1.7z").sha256;
    // The search narrows in three steps: app's own entry, its meta_alldeps list, then the first
    // real base digest after that. No other package depends on app, so an object starting with
    // this path occurs once. Searching from the start would hit base's own entry instead.
    const std::size_t app_at = json.find(R"({"path":"app-1-1.7z")");
    const std::size_t base_in_app = json.find(real, json.find("meta_alldeps", app_at));
    json.replace(base_in_app, real.size(), std::string(64, 'f'));
    // The edited text needs a new signature, and both files are served again over the pair
    // publish() put there; the archives stay as served.
    ASSERT_TRUE(fixture7z::make_signed_index(published, json));
    server.serve("/repo/index.7z", read_file(published / "index.7z"));
    server.serve("/repo/index.7z.sig", read_file(published / "index.7z.sig"));

    const process_result r = run({"install", "app", "--yes"});
    EXPECT_EQ(r.exit_status, 1);
    // The message does not mention the index digest, which separates two lists disagreeing from a
    // list disagreeing with the index, tested above.
    EXPECT_EQ(r.err, "meta-alldeps sha256 disagree for base-1-1.7z\n");
    EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(InstallCommand, UnpackFailureRecordsTheArchivesCompletedBeforeIt) {
    // Nothing gives right a digest, so a broken cached copy is used unchecked
    // and fails while unpacking, after base and left.
    index_sha_override["right-1-1.7z"] = "";
    // Both sources have to be emptied: a digest left in either the entry or the lists would give
    // the cached bytes something to be compared with.
    alldeps_sha_override["right-1-1.7z"] = "";
    publish();
    cache("right-1-1.7z", "not a 7z archive");
    write_file(tree / "installed.list", "other-9-9.7z\n");

    const process_result r = run({"install", "mid", "--yes"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(r.err.empty());
    // The first newline is also the last character, so the message is exactly one line whatever
    // its wording.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(server.request_count("/repo/right-1-1.7z"), 0u);
    EXPECT_EQ(read_file(tree / "lib/left.txt"), "left");
    EXPECT_FALSE(fs::exists(tree / "lib/mid.txt"));
    // The earlier record survives and the two finished archives are added after it; right, which
    // failed, and mid, which was not reached, are missing.
    EXPECT_EQ(installed_list(), "other-9-9.7z\n" + record_lines({"base-1-1.7z", "left-1-1.7z"}));

    // With a good copy the next run unpacks only what is still unrecorded.
    cache("right-1-1.7z");
    const process_result again = run({"install", "mid", "--yes"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with(plan_order_block({"right-1-1.7z", "mid-1-1.7z"}))) << again.out;
    // right is recorded by its path alone because the index gives it no digest. record_lines()
    // would add one, so its line is written out here.
    EXPECT_EQ(installed_list(),
              "other-9-9.7z\n" + record_lines({"base-1-1.7z", "left-1-1.7z"}) + "right-1-1.7z\n" +
                  record_lines({"mid-1-1.7z"}));
}

TEST_F(InstallCommand, EverythingCachedNeedsNoRepository) {
    publish();
    // No run has created the tree yet, and copy_file() does not create missing directories.
    fs::create_directories(tree);
    fs::copy_file(published / "index.7z", tree / "index.7z");
    fs::copy_file(published / "index.7z.sig", tree / "index.7z.sig");
    for (const char* path : {"base-1-1.7z", "left-1-1.7z"}) cache(path);

    const process_result r = run({"install", "left", "--yes"}, {}, "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.find("Download"), std::string::npos);
    EXPECT_EQ(installed_list(), record_lines({"base-1-1.7z", "left-1-1.7z"}));
    // Without a path this counts every request, so the index and its signature must have come from
    // the local copies too.
    EXPECT_EQ(server.request_count(), 0u);

    // Something missing and no URL anywhere: the fetch step says so.
    const process_result missing = run({"install", "right", "--yes"}, {}, "");
    // right is neither cached nor installed, so this run cannot avoid a download. The failure has
    // the status 20 also seen for failed downloads, not the 1 used for disagreeing digests.
    EXPECT_EQ(missing.exit_status, 20);
    EXPECT_EQ(missing.err, "no repository URL for variant 'shared'\n");
}

// A run killed in the middle of a streamed block leaves a journal of its
// temporaries; whatever command runs next on the tree removes them.
TEST_F(InstallCommand, TheNextRunRemovesTheTemporariesADeadRunWroteDown) {
    write_file(tree / "lib/.tmp.big.bin.3", "half written");
    // Looks like a temporary but is not in the journal written below, so it must survive: removal
    // goes by the journal, not by the name.
    write_file(tree / "lib/.tmp.kept.bin.4", "installed under a name like a temporary");
    // The length is explicit because the entry ends in a zero byte: 19 visible characters plus
    // that byte make 20. Without it the string would stop before the zero and lose the terminator.
    write_file(tree / "packages/.journal", std::string("+lib/.tmp.big.bin.3\0", 20));

    // list installs nothing, which shows that the cleanup is not tied to the install command.
    const process_result r = run({"list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(fs::exists(tree / "lib/.tmp.big.bin.3"));
    EXPECT_TRUE(fs::exists(tree / "lib/.tmp.kept.bin.4"));
    EXPECT_FALSE(fs::exists(tree / "packages/.journal"));
}

TEST_F(InstallCommand, AFailedDownloadKeepsOnRecordWhatWasWrittenBeforeIt) {
    // Order base, left, right, mid. The archives before the failing one in
    // that order are written and recorded; nothing at or after it is, even
    // when it arrived.
    testing::test_response gone;
    gone.status = 404;
    testing::test_response mismatched;
    mismatched.body = "bytes of another archive";
    struct failure_case {
        const char* name;
        std::string failing;
        testing::test_response answer;
        std::string err;
        std::vector<std::string> recorded;
    };
    const failure_case cases[] = {
        {"late 404", "right-1-1.7z", gone, "HTTP 404\n", {"base-1-1.7z", "left-1-1.7z"}},
        {"late digest mismatch", "mid-1-1.7z", mismatched, "sha256 mismatch mid-1-1.7z\n",
         {"base-1-1.7z", "left-1-1.7z", "right-1-1.7z"}},
        {"first 404", "base-1-1.7z", gone, "HTTP 404\n", {}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended with a complete install, so its cache and record have to go for
        // this one to download again.
        fs::remove_all(tree);
        publish();
        // Must follow publish(), which serves the good bytes at every archive URL and would
        // replace the failing answer.
        server.respond("/repo/" + c.failing, c.answer);
        const process_result r = run({"install", "mid", "--yes", "--connections=1"});
        EXPECT_EQ(r.exit_status, 20);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Unpack"), std::string::npos) << "the batch never completed: " << r.out;
        // When the first archive fails, the record is not created at all, rather than left empty.
        if (c.recorded.empty()) {
            EXPECT_FALSE(fs::exists(tree / "installed.list"));
        } else {
            EXPECT_EQ(installed_list(), record_lines(c.recorded));
        }
        // base comes first in the order, so its file is in the tree exactly when at least one
        // archive was recorded.
        EXPECT_EQ(fs::exists(tree / "bin/base.txt"), !c.recorded.empty());
        EXPECT_FALSE(fs::exists(tree / "lib/mid.txt"));

        // The next run fetches and unpacks only what is still missing.
        server.serve("/repo/" + c.failing, read_file(published / c.failing));
        const process_result again = run({"install", "mid", "--yes"});
        EXPECT_EQ(again.exit_status, 0) << again.err;
        EXPECT_EQ(installed_list(), record_lines({"base-1-1.7z", "left-1-1.7z", "right-1-1.7z", "mid-1-1.7z"}));
    }
}

TEST_F(InstallCommand, ArchivesArrivingOutOfOrderAreWrittenInTheInstallOrder) {
    // left's answer is held until right is in the cache, so right arrives
    // first; both write lib/both.txt, and left comes first in the order.
    find("left-1-1.7z").payload.push_back({"lib/both.txt", "from left"});
    find("right-1-1.7z").payload.push_back({"lib/both.txt", "from right"});
    // SetUp() has already packed the old payloads. Both archives are packed again so that their
    // digests, and mid's list of them, match the new contents before publish().
    build_archives();
    publish();
    testing::test_response left;
    // The held answer carries the real archive, so once released it passes the digest check and
    // the install can finish.
    left.body = read_file(published / "left-1-1.7z");
    left.wait_gate = "right arrived";
    server.respond("/repo/left-1-1.7z", left);

    // Written by the installing thread, so it must not be read before join().
    process_result r;
    std::thread installing([&] { r = run({"install", "mid", "--yes"}); });
    // A guard against a hang, not a timing: the server answers anyway later.
    for (int i = 0; i < 1000 && !fs::exists(tree / "packages/right-1-1.7z"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(tree / "packages/right-1-1.7z"));
    // right has arrived, but left precedes it in the order, so nothing of right may be in the tree
    // yet.
    EXPECT_FALSE(fs::exists(tree / "lib/right.txt")) << "written before left";
    // Opened before join(), since the installer cannot finish while left's answer is held.
    server.open_gate("right arrived");
    installing.join();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The later archive in the order wins the shared file. Writing in order of arrival would have
    // left "from left" here.
    EXPECT_EQ(read_file(tree / "lib/both.txt"), "from right");
    EXPECT_EQ(installed_list(), record_lines({"base-1-1.7z", "left-1-1.7z", "right-1-1.7z", "mid-1-1.7z"}));
    // The download line ends before the unpack line begins.
    const std::size_t download_end = r.out.rfind("Download [");
    const std::size_t unpack_start = r.out.find("Unpack [");
    ASSERT_NE(download_end, std::string::npos) << r.out;
    ASSERT_NE(unpack_start, std::string::npos) << r.out;
    EXPECT_LT(download_end, unpack_start);
    // Progress frames start with a carriage return, so the character right after the newline that
    // ends the download line must be the start of the unpack line.
    EXPECT_EQ(r.out[r.out.find('\n', download_end) + 1], '\r') << "the unpack line starts on a line of its own";
    EXPECT_TRUE(r.out.ends_with("(4/4)  mid-1-1.7z\n")) << r.out;
}

TEST_F(InstallCommand, CycleStatus) {
    publish();
    const process_result cycle = run({"install", "loopa", "--yes"});
    // loopa needs loopb and loopb needs loopa, so no order exists. The cycle has its own status,
    // distinct from the 1 and 20 expected for other failures.
    EXPECT_EQ(cycle.exit_status, 11);
    EXPECT_EQ(cycle.err, "dependency cycle detected\n");
}

}  // namespace
}  // namespace tessary::install
