// A hostile repository: crafted archives and index entries served by nginx,
// and transport tricks (redirect loop, redirect to http, a cut-off body, a
// flood of header bytes). Each is refused with a clear message, nothing is
// written outside the tree, and the tree keeps working.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "index/index_dates.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using fixture7z::write_file;
using testing::process_result;

// Writes one element of the index's archives list. The caller chooses path, size and digest, so an
// entry can disagree with the file it names. The strings go in unescaped and must hold no quote or
// backslash.
std::string entry_json(const std::string& path, const std::string& name, std::uintmax_t size,
                       const std::string& sha256) {
    return R"({"path":")" + path + R"(","name":")" + name + R"(","artifact":"dll","version":"1.0","revision":1,)" +
           R"("description":"","size":)" + std::to_string(size) + R"(,"sha256":")" + sha256 +
           R"(","meta_deps":{"archives":[]},"meta_alldeps":{"archives":[]}})";
}

// Serves one scratch directory over nginx and runs the installer against it. Member order matters:
// crafted, root and tree are built from scratch, and web, declared last, is destroyed first, so
// the server goes before the files it serves.
class Hostile : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    fs::path crafted = scratch.path() / "www" / "crafted";
    installer_root root{scratch.path() / "root"};
    fs::path tree = root.tree();
    std::unique_ptr<nginx_server> web;

    void SetUp() override {
        // A client that hangs up on a flood must not take the test process down with it.
        std::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(crafted);
        web = std::make_unique<nginx_server>(
            scratch.path() / "nginx",
            std::vector<nginx_location>{
                {"/crafted/", crafted},
                {"/loop/index.7z", {}, "return 302 https://127.0.0.1:{PORT}/loop/index.7z;", true},
                {"/plain/index.7z", {}, "return 302 http://127.0.0.1:{PORT}/crafted/index.7z;", true}});
    }

    env_list env() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/crafted/")}}; }
    process_result run(std::vector<std::string> args) const { return root.run(std::move(args), env()); }

    // Everything under the scratch directory except the tree and nginx's own files.
    std::map<std::string, std::string> outside_the_tree() const {
        std::map<std::string, std::string> all = fixture7z::snapshot_tree(scratch.path());
        // Paths are relative to the scratch directory, where the tree is root/shared. The victim
        // files and the served archives stay in the map, so a change to them shows.
        std::erase_if(all, [](const auto& kv) {
            return kv.first.rfind("root/shared", 0) == 0 || kv.first.rfind("nginx", 0) == 0;
        });
        return all;
    }

    // Archives written by hand, and an index for them signed with the test key.
    void publish_crafted() {
        ASSERT_TRUE(fixture7z::make_7z_from_files(crafted / "fine-1.0-1.7z",
                                                  {{"bin/fine.exe", "fine"}, {"meta-files.txt", "bin/fine.exe\n"}}));
        const fs::path work = scratch.path() / "craft" / "work";
        write_file(work / "ok.txt", "ok");
        write_file(work.parent_path() / "evil.txt", "evil");
        // -spf keeps the path as given, so the archive really holds ../evil.txt. The file exists
        // one level above work, where 7z finds it while packing.
        ASSERT_TRUE(fixture7z::make_7z(crafted / "dotdot-1.0-1.7z", work, {"-spf", "-ms=off"}, {"ok.txt", "../evil.txt"}));
        write_file(root.root() / "victim.txt", "keep me");
        write_file(scratch.path() / "victim.txt", "keep me too");
        write_file(scratch.path() / "absolute-victim.txt", "and me");
        // The contents are harmless and only the list climbs. From root/shared, ../victim.txt and
        // bin/../../victim.txt both lead to root/victim.txt, ../../victim.txt to the one in the
        // scratch directory, and the last line is an absolute path. Installing therefore succeeds,
        // and the uninstall is what gets tested.
        ASSERT_TRUE(fixture7z::make_7z_from_files(
            crafted / "climb-1.0-1.7z",
            {{"bin/tool.exe", "tool"},
             {"meta-files.txt", "bin/tool.exe\n../victim.txt\n../../victim.txt\nbin/../../victim.txt\n" +
                                    (scratch.path() / "absolute-victim.txt").string() + "\n"}}));
        ASSERT_TRUE(fixture7z::make_7z_from_files(crafted / "wrongsum-1.0-1.7z", {{"bin/w.exe", "w"}}));
        write_file(crafted / "escape.7z", "not for the tree");
        // installed.list is the tree's own record of what is installed; unpacking this one would
        // replace it.
        ASSERT_TRUE(fixture7z::make_7z_from_files(
            crafted / "bookkeeping-1.0-1.7z",
            {{"installed.list", "bookkeeping-1.0-1.7z\n"}, {"meta-files.txt", "installed.list\n"}}));
        // A directory where an update writes the index before its rename.
        ASSERT_TRUE(fixture7z::make_7z_from_files(
            crafted / "squatter-1.0-1.7z",
            {{"index.7z.tmp/note.txt", "mine"}, {"meta-files.txt", "index.7z.tmp/note.txt\n"}}));
        // The length keeps the zero byte: 10 characters for the first line, 14 for installed.list,
        // then the zero and the newline make 26. Without it the string would end after 24.
        ASSERT_TRUE(fixture7z::make_7z_from_files(
            crafted / "nullist-1.0-1.7z",
            {{"bin/n.exe", "n"}, {"meta-files.txt", std::string("bin/n.exe\ninstalled.list\0\n", 26)}}));
        // Nothing in this archive is wrong. The test puts a link at lib before installing it.
        ASSERT_TRUE(fixture7z::make_7z_from_files(
            crafted / "linked-1.0-1.7z", {{"lib/x.dll", "x"}, {"meta-files.txt", "lib/x.dll\n"}}));

        auto real = [&](const std::string& a, const std::string& name) {
            return entry_json(a, name, fs::file_size(crafted / a), sha256_file(crafted / a).value());
        };
        // wrongsum has its true size and a made-up digest, so the digest check is what must fail.
        // escape has the true digest and size, 16 bytes for "not for the tree", which leaves its
        // path as the reason to refuse.
        const std::string json =
            R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)" +
            real("fine-1.0-1.7z", "fine") + "," + real("dotdot-1.0-1.7z", "dotdot") + "," +
            real("climb-1.0-1.7z", "climb") + "," + real("bookkeeping-1.0-1.7z", "bookkeeping") + "," +
            real("squatter-1.0-1.7z", "squatter") + "," +
            real("nullist-1.0-1.7z", "nullist") + "," + real("linked-1.0-1.7z", "linked") + "," +
            entry_json("wrongsum-1.0-1.7z", "wrongsum", fs::file_size(crafted / "wrongsum-1.0-1.7z"),
                       std::string(64, 'a')) +
            "," + entry_json("../../escape.7z", "escape", 16, sha256_file(crafted / "escape.7z").value()) + "]}";
        // Signed with the test key, so the signature passes and the later checks are reached.
        ASSERT_TRUE(fixture7z::make_signed_index(crafted, json));
    }
};

TEST_F(Hostile, CraftedArchivesAndEntriesAreRefusedAndTheTreeStaysUsable) {
    publish_crafted();
    // This install creates the tree and gives the record that each refused case must leave
    // unchanged.
    const process_result fine = run({"install", "fine", "--yes"});
    ASSERT_EQ(fine.exit_status, 0) << fine.err;
    const std::string fine_record = "fine-1.0-1.7z " + sha256_file(crafted / "fine-1.0-1.7z").value() + "\n";
    ASSERT_EQ(read_file(tree / "installed.list"), fine_record);
    // A link in the tree to a directory outside it.
    fs::create_directories(scratch.path() / "linked-target");
    fs::create_directory_symlink(scratch.path() / "linked-target", tree / "lib");
    // Taken after the link's target exists, so its contents are watched too: a file written
    // through lib would show up here.
    const auto outside = outside_the_tree();

    struct hostile_case {
        const char* package;
        int status;
        std::string err;         // exact, or ...
        std::string mentions;    // ... a part the message must contain
    };
    // Status 20 goes with the download whose digest is wrong, 1 with the refused entries and
    // archives. An empty err or mentions skips that check.
    const hostile_case cases[] = {
        {"dotdot", 1, "", "../evil.txt"},
        {"wrongsum", 20, "sha256 mismatch wrongsum-1.0-1.7z\n", ""},
        {"escape", 1, "", "../../escape.7z"},
        {"bookkeeping", 1, "refusing entry that names the tree's bookkeeping: installed.list\n", ""},
        {"squatter", 1, "refusing entry that names the tree's bookkeeping: index.7z.tmp/note.txt\n", ""},
        {"nullist", 1, "invalid file list in nullist-1.0-1.7z: control character in line 2\n", ""},
        {"linked", 1, "refusing to unpack through a link in the tree: " + (tree / "lib").string() + "\n", ""},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.package);
        const process_result r = run({"install", c.package, "--yes"});
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
        if (!c.mentions.empty()) EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(outside_the_tree(), outside);
        EXPECT_EQ(read_file(tree / "installed.list"), fine_record);
        EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
    }
    EXPECT_EQ(web->request_count("/crafted/wrongsum-1.0-1.7z"), 3u) << "a digest mismatch is retried twice";
    EXPECT_FALSE(fs::exists(tree / "bin/n.exe")) << "an archive whose list is invalid is not unpacked";
    EXPECT_FALSE(fs::exists(tree / "packages" / "wrongsum-1.0-1.7z"));

    // A file list that climbs out of the tree: uninstall removes only what lies inside.
    const process_result climb = run({"install", "climb", "--yes"});
    ASSERT_EQ(climb.exit_status, 0) << climb.err;
    // The list was accepted at install; here its outside paths must be passed over while
    // bin/tool.exe is still removed.
    const process_result removed = run({"uninstall", "climb", "--yes"});
    EXPECT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(tree / "bin" / "tool.exe"));
    EXPECT_EQ(outside_the_tree(), outside);

    const process_result again = run({"install", "fine", "--yes", "--force"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(read_file(tree / "bin/fine.exe"), "fine");
    EXPECT_EQ(read_file(tree / "installed.list"), fine_record);
}

TEST_F(Hostile, TransportTricksFailTheUpdateAndKeepTheLocalIndex) {
    // The size 1 and the digest are made up, and no such archive is there: update needs the index
    // and its signature, not the archives.
    ASSERT_TRUE(fixture7z::make_signed_index(
        crafted, R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)" +
                     entry_json("fine-1.0-1.7z", "fine", 1, std::string(64, 'a')) + "]}"));
    ASSERT_EQ(run({"update"}).exit_status, 0);
    const auto before = fixture7z::snapshot_tree(tree);
    const auto outside = outside_the_tree();

    // nginx will not cut a body short or send 100 MB of header: those two come from servers of our own.
    testing::https_test_server raw;
    raw.respond("/cut/index.7z", {200, "short", {{"Content-Length", "100000"}}, false});
    // Bodies far over the ceilings: an index announced at 1 TiB, a signature of 10 KiB.
    testing::test_response endless;
    endless.stall_after = 0;
    // 2^40 bytes is 4096 times the ceiling of 268435456, so the announced length alone is enough
    // to refuse.
    endless.claimed_length = 1ull << 40;
    raw.respond("/huge/index.7z", endless);
    // The index bytes are valid, so the 10240-byte signature, against a limit of 4096, is the one
    // thing wrong.
    raw.serve("/bigsig/index.7z", read_file(crafted / "index.7z"));
    raw.serve("/bigsig/index.7z.sig", std::string(10240, 's'));
    header_flood_server flood(100u << 20);
    // raw has a certificate from another CA, so its cases set SSL_CERT_FILE and
    // installer_environment() then leaves out the default. The nginx and flood servers use the
    // default.
    const env_list raw_ca{{"SSL_CERT_FILE", testing::test_ca_file().string()}};

    struct transport_case {
        const char* name;
        std::string repo;
        env_list env;
        std::string err_prefix;
    };
    // The first two prefixes end in a newline, so with the one-line check below they are the whole
    // message. The others fix only its start.
    const transport_case cases[] = {
        {"redirect-loop", web->url("/loop/"), {}, "redirect failed\n"},
        {"redirect-to-http", web->url("/plain/"), {}, "redirect to non-https URL rejected\n"},
        {"cut-body", raw.url("/cut/"), raw_ca, "body: "},
        {"huge-index", raw.url("/huge/"), raw_ca, "download exceeds 268435456 bytes: " + raw.url("/huge/index.7z")},
        {"big-signature", raw.url("/bigsig/"), raw_ca,
         "download exceeds 4096 bytes: " + raw.url("/bigsig/index.7z.sig")},
        {"header-flood", flood.url("/flood/"), {}, "header: "},
    };
    for (const transport_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        // Calls root.run() directly: the fixture's run() would set the repository variable, and
        // here --repo alone must choose the server.
        const process_result r = root.run({"update", "--repo=" + c.repo}, c.env);
        // The client stops at its header limit; it never swallows the flood.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(r.exit_status, 20);
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        // The first newline must be the last character. For an empty message npos equals size() -
        // 1, so this check would hold; the prefix check above catches that case.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(fixture7z::snapshot_tree(tree), before);
        EXPECT_EQ(outside_the_tree(), outside);
    }
    EXPECT_EQ(web->request_count("/loop/index.7z"), 6u) << "the first request and five redirects";
    // That one request is the successful update at the start.
    EXPECT_EQ(web->request_count("/crafted/index.7z"), 1u) << "the http location is never asked";
    EXPECT_EQ(flood.connections(), 3u) << "a broken header is retried twice";
    EXPECT_EQ(raw.request_count("/huge/index.7z"), 1u) << "a body over the ceiling is not asked for again";

    const process_result listed = run({"list", "--available"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("fine"), std::string::npos);
}

TEST_F(Hostile, AnArchiveLargerThanTheIndexSaysIsRefused) {
    publish_crafted();
    // The archive grows after the index was signed: a server padding it out.
    const std::string signed_bytes = read_file(crafted / "fine-1.0-1.7z");
    // The index still gives the size before padding, and the client takes that as its download
    // limit; hence the message names that size.
    write_file(crafted / "fine-1.0-1.7z", signed_bytes + std::string(100000, 'x'));
    const process_result r = run({"install", "fine", "--yes"});
    EXPECT_EQ(r.exit_status, 20);
    EXPECT_EQ(r.err, "download exceeds " + std::to_string(signed_bytes.size()) +
                         " bytes: " + web->url("/crafted/fine-1.0-1.7z") + "\n");
    // One request, unlike the three for a digest mismatch: going over the size is not retried.
    EXPECT_EQ(web->request_count("/crafted/fine-1.0-1.7z"), 1u);
    EXPECT_FALSE(fs::exists(tree / "packages" / "fine-1.0-1.7z"));
    EXPECT_EQ(temporary_files(tree), std::vector<std::string>{});
}

TEST_F(Hostile, AnOldOrExpiredIndexIsRefusedAndTheLocalOneKept) {
    published_repo repo(scratch.path() / "www" / "crafted", scratch.path() / "stage", "shared");
    repo.pack("dated", "1.0", "1", {{"bin/dated.txt", "d"}});
    using std::chrono::system_clock;
    // Whole seconds, because SOURCE_DATE_EPOCH counts them and the expected message is built from
    // the same time.
    const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    // Each pair is published, kept aside, and served again when its turn comes.
    auto publish = [&](const std::string& name, std::chrono::hours age, const std::string& days) {
        const auto made = now - age;
        repo.index("", {{"SOURCE_DATE_EPOCH", std::to_string(made.time_since_epoch().count())}},
                   {"--expires-in", days});
        // The next index() overwrites these files. copy_file throws when the target exists, so
        // each name can be published once.
        for (const char* file : {"index.7z", "index.7z.sig"})
            fs::copy_file(crafted / file, scratch.path() / (name + "." + file));
        return made;
    };
    auto serve = [&](const std::string& name) {
        // Both files change together, because a signature made for another index would not match
        // this one.
        for (const char* file : {"index.7z", "index.7z.sig"})
            fs::copy_file(scratch.path() / (name + "." + file), crafted / file, fs::copy_options::overwrite_existing);
    };
    // Made 20 days ago for 30, old is valid for 10 more. expired was made 10 days ago for 5, so it
    // ended 5 days ago. current, a day old, has 29 left. By age they run old, expired, current.
    publish("old", std::chrono::hours(20 * 24), "30");
    const auto expired_made = publish("expired", std::chrono::hours(10 * 24), "5");
    publish("current", std::chrono::hours(24), "30");
    const std::string url = web->url("/crafted/index.7z");

    serve("old");
    ASSERT_EQ(run({"update"}).exit_status, 0);
    struct dated_case {
        const char* served;
        std::string err;  // empty: accepted
    };
    // The order matters, since each accepted index becomes the local copy. expired is first newer
    // than old, so only its date refuses it; after current is accepted, old is unexpired but
    // older. The second expired is both, and the message shows that age is checked before expiry.
    const dated_case cases[] = {
        {"expired", "index expired on " + utc_time_text(expired_made + std::chrono::days(5)) + ": " + url + "\n"},
        {"current", ""},
        {"old", "index is older than the local copy: " + url + "\n"},
        {"expired", "index is older than the local copy: " + url + "\n"},
    };
    for (const dated_case& c : cases) {
        SCOPED_TRACE(c.served);
        serve(c.served);
        const auto before = fixture7z::snapshot_tree(tree);
        const process_result r = run({"update"});
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 20);
        EXPECT_EQ(r.err, c.err);
        if (!c.err.empty()) EXPECT_EQ(fixture7z::snapshot_tree(tree), before);
    }
    EXPECT_EQ(read_file(tree / "index.7z"), read_file(scratch.path() / "current.index.7z"));
    const process_result listed = run({"list", "--available"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("dated"), std::string::npos);
}

}  // namespace
}  // namespace tessary::install::e2e
