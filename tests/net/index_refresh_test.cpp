// Obtaining the index: the local pair when the tree has one, a verified fetch
// otherwise, and a local pair that only ever changes for a fully good fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/package_fetcher.hpp"
#include "net/write_local_index.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture7z::read_file;
using fixture7z::snapshot_tree;
using fixture7z::write_file;

// The texts are pasted in unescaped, so they must hold no quotes or backslashes. The package name
// ends up as archives[0].name, which is how the tests tell which index was loaded: "curl" gives
// path "curl-1-1.7z" and name "curl". The empty base_url makes the repository URL the base for
// archives.
std::string index_json(std::string_view variant, std::string_view package) {
    return R"({"schema_version":1,"variant":")" + std::string(variant) + R"(","base_url":"",)" +
           R"("archives":[{"path":")" + std::string(package) + R"(-1-1.7z","name":")" + std::string(package) +
           R"("}]})";
}

struct signed_pair {
    std::string archive;
    std::string signature;
};

// State passes between steps through the files under tree and the responses set on server, since
// fetcher() builds a new object on each call. A test that wants another tree has to assign it
// before calling fetcher() or a path helper, because both read the member at that moment.
class IndexRefresh : public ::testing::Test {
protected:
    testing::https_test_server server;
    testing::scratch_dir scratch;
    fs::path tree = scratch.path() / "root" / "shared";

    // A signed pair made once per (variant, package) and kept in memory.
    signed_pair pair(std::string_view variant, std::string_view package) {
        // Both keys are part of the directory name, so pairs for different variants or packages
        // cannot overwrite each other.
        const fs::path dir = scratch.path() / ("pair-" + std::string(variant) + "-" + std::string(package));
        // An existing index.7z marks the pair as made. A second call with the same arguments reads
        // the same bytes back, so a test may ask for a pair twice and still compare archives and
        // signatures byte for byte.
        if (!fs::exists(dir / "index.7z")) {
            fs::create_directories(dir);
            EXPECT_TRUE(fixture7z::make_signed_index(dir, index_json(variant, package)));
        }
        return {read_file(dir / "index.7z"), read_file(dir / "index.7z.sig")};
    }

    // Replaces both responses together, so a fetch never combines a new archive with the signature
    // of the previous publication unless the test passes such a pair itself.
    void publish(const signed_pair& p) {
        server.serve("/repo/index.7z", p.archive);
        server.serve("/repo/index.7z.sig", p.signature);
    }

    // Goes straight to write_local_index, which stores whatever bytes it is given without
    // verifying them. The result is void because ASSERT_TRUE can only be used in a function that
    // returns nothing.
    void store_locally(const signed_pair& p) { ASSERT_TRUE(write_local_index(tree, p.archive, p.signature)); }

    // The final false marks the URL as not explicitly given, so a base URL in the index would take
    // precedence over it.
    std::unique_ptr<package_fetcher> fetcher(std::string url, std::string variant = "shared") {
        auto made = std::make_unique<package_fetcher>(std::move(url), tree, std::move(variant), false);
        made->timing = http_timing{5s, 1ms, 1ms};
        return made;
    }
    std::unique_ptr<package_fetcher> fetcher() { return fetcher(server.url("/repo/")); }

    std::string local_archive() { return read_file(index_archive_path(tree)); }
    std::string local_signature() { return read_file(index_signature_path(tree)); }
};

TEST_F(IndexRefresh, FirstUseFetchesAndStoresThePairLaterUsesReuseIt) {
    const signed_pair published = pair("shared", "zlib");
    publish(published);

    repository_index first;
    const fetch_status fetched = fetcher()->ensure_index(&first);
    ASSERT_TRUE(fetched.ok) << fetched.error;
    EXPECT_EQ(first.archives.at(0).name.str(), "zlib");
    // The pair, then the one probe for a trust statement, which this repository does not have.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.requests().back().target, "/repo/trust-2.json");
    EXPECT_EQ(local_archive(), published.archive);
    EXPECT_EQ(local_signature(), published.signature);
    EXPECT_EQ(snapshot_tree(tree).size(), 2u) << "no temporary file is left behind";

    // The repository moves on, but without update the local pair is what counts.
    publish(pair("shared", "curl"));
    auto again = fetcher();
    ASSERT_TRUE(again->ensure_index(nullptr).ok);
    ASSERT_TRUE(again->index.has_value()) << "without a receiver the fetcher keeps the index";
    EXPECT_EQ(again->index->archives.at(0).name.str(), "zlib");
    EXPECT_EQ(again->archive_base, server.url("/repo/"));
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(IndexRefresh, ForcedRefreshFetchesEveryTimeAndReplacesThePair) {
    store_locally(pair("shared", "zlib"));
    const signed_pair newer = pair("shared", "curl");
    publish(newer);

    auto forced = fetcher();
    const fetch_status refreshed = forced->refresh_index(true);
    ASSERT_TRUE(refreshed.ok) << refreshed.error;
    EXPECT_EQ(forced->index->archives.at(0).name.str(), "curl");
    EXPECT_EQ(local_archive(), newer.archive);
    EXPECT_EQ(local_signature(), newer.signature);

    ASSERT_TRUE(fetcher()->refresh_index(true).ok);
    EXPECT_EQ(server.request_count(), 6u);
    EXPECT_EQ(snapshot_tree(tree).size(), 2u) << "a repository without trust statements leaves nothing more";
}

TEST_F(IndexRefresh, AFailedFetchLeavesTheLocalPairAsItWas) {
    const signed_pair good = pair("shared", "zlib");
    const signed_pair newer = pair("shared", "curl");
    signed_pair flipped = newer;
    // Flipping one bit keeps the length and leaves the signature file as published, so the
    // signature check is what has to notice the change.
    flipped.archive[flipped.archive.size() / 2] ^= 0x01;

    struct failure_case {
        const char* name;
        std::function<void()> publish;
        std::string expected;
    };
    // The lambdas run later, inside the loop, and the server keeps its responses from one row to
    // the next. Rows therefore depend on their order unless they set both paths themselves.
    const failure_case cases[] = {
        {"flipped-byte", [&] { publish(flipped); }, "index signature rejected"},
        {"signature-of-another-archive",
         [&] { publish({newer.archive, good.signature}); }, "index signature rejected"},
        {"other-variant", [&] { publish(pair("static", "zlib")); },
         "fetched index variant 'static' does not match 'shared'; not writing local index"},
        {"archive-missing", [&] { server.respond("/repo/index.7z", {404, "gone"}); }, "HTTP 404"},
        {"signature-missing",
         [&] {
             // The row before left a 404 on this path. Serving the archive again makes the
             // signature the one thing that is missing.
             server.serve("/repo/index.7z", newer.archive);
             server.respond("/repo/index.7z.sig", {404, "gone"});
         },
         "HTTP 404"},
    };
    store_locally(good);
    // Taken once, before the loop: as no row may change the tree, each later row also starts from
    // the good pair.
    const auto before = snapshot_tree(tree);
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        auto forced = fetcher();
        const fetch_status refreshed = forced->refresh_index(true);
        EXPECT_FALSE(refreshed.ok);
        EXPECT_EQ(refreshed.error, c.expected);
        // A rejected index must not stay in memory either, or the caller could go on to use it
        // after the error.
        EXPECT_FALSE(forced->index.has_value());
        EXPECT_EQ(snapshot_tree(tree), before);
    }
}

TEST_F(IndexRefresh, ALocalPairThatFailsIsReportedAndNeverRefetched) {
    // The server offers a good pair throughout, so a silent refetch would succeed and show up as
    // an ok status and a non-zero request count.
    publish(pair("shared", "zlib"));
    const signed_pair good = pair("shared", "zlib");
    std::string tampered = good.archive;
    tampered[tampered.size() / 2] ^= 0x01;

    struct local_case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    // Each prepare damages a freshly stored good pair in one way. The expected texts differ by
    // cause: a missing file is named by its path, while edited bytes are reported as a rejected
    // signature.
    const local_case cases[] = {
        {"archive-edited", [&] { write_file(index_archive_path(tree), tampered); }, "index signature rejected"},
        {"only-archive", [&] { fs::remove(index_signature_path(tree)); },
         "index signature missing: " + path_text(index_signature_path(tree))},
        {"only-signature", [&] { fs::remove(index_archive_path(tree)); },
         "index archive missing: " + path_text(index_archive_path(tree))},
        {"other-variant",
         [&] {
             // This pair is correctly signed, so it passes the signature check and fails on the
             // variant alone.
             const signed_pair other = pair("static", "zlib");
             ASSERT_TRUE(write_local_index(tree, other.archive, other.signature));
         },
         "index variant mismatch (have 'static', want 'shared'); not writing local index"},
    };
    for (const local_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back whichever file the row before edited, removed or replaced.
        store_locally(good);
        c.prepare();
        // Taken after prepare, so the comparison below demands that the damaged state is left
        // alone, neither repaired nor deleted.
        const auto before = snapshot_tree(tree);
        repository_index out;
        const fetch_status loaded = fetcher()->ensure_index(&out);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.error, c.expected);
        EXPECT_EQ(snapshot_tree(tree), before);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A run killed between the pair's renames leaves the signature (and perhaps
// the archive) under its temporary name. The next load finishes the pair when
// the waiting files verify, and otherwise takes the tree for one without a
// local copy, never for a tampered one.
TEST_F(IndexRefresh, APairLeftBetweenItsRenamesIsFinishedOrFetchedAgain) {
    const signed_pair old = pair("shared", "zlib");
    const signed_pair fresh = pair("shared", "curl");
    publish(pair("shared", "openssl"));
    const fs::path archive = index_archive_path(tree);
    const fs::path signature = index_signature_path(tree);
    using files = std::map<std::string, std::string>;
    struct left_case {
        const char* name;
        files left;  // the tree's files after the kill
        const char* loaded;  // the package of the index the next run uses
        std::size_t requests;
    };
    const left_case cases[] = {
        {"first-pair-archive-renamed", {{"index.7z", fresh.archive}, {"index.7z.sig.tmp", fresh.signature}},
         "curl", 0},
        // Stopped before the first rename, perhaps before what is kept beside the pair.
        {"first-pair-before-either-rename",
         {{"index.7z.tmp", fresh.archive}, {"index.7z.sig.tmp", fresh.signature}}, "openssl", 3},
        {"replacing-archive-renamed",
         {{"index.7z", fresh.archive}, {"index.7z.sig", old.signature}, {"index.7z.sig.tmp", fresh.signature}},
         "curl", 0},
        {"replacing-before-either-rename",
         {{"index.7z", old.archive}, {"index.7z.sig", old.signature}, {"index.7z.tmp", fresh.archive},
          {"index.7z.sig.tmp", fresh.signature}},
         "zlib", 0},
        {"first-pair-signature-torn", {{"index.7z", fresh.archive}, {"index.7z.sig.tmp", "torn"}}, "openssl", 3},
    };
    for (const left_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree);
        for (const auto& [name, bytes] : c.left) write_file(tree / name, bytes);
        const std::size_t before = server.request_count();

        repository_index loaded;
        const fetch_status status = fetcher()->ensure_index(&loaded);
        ASSERT_TRUE(status.ok) << status.error;
        EXPECT_EQ(loaded.archives.at(0).name.str(), c.loaded);
        EXPECT_EQ(server.request_count() - before, c.requests);
        const files now = snapshot_tree(tree);
        EXPECT_TRUE(now.count(archive.filename().string()) && now.count(signature.filename().string()));
        const auto again = fetcher();
        ASSERT_TRUE(again->ensure_index(nullptr).ok) << "the pair in place loads by itself";
        EXPECT_EQ(again->index->archives.at(0).name.str(), c.loaded);
    }
}

// A signed pair whose index.7z also holds index-meta.json with these texts
// (no member when made is empty).
signed_pair dated_pair(const fs::path& dir, std::string_view made, std::string_view expires,
                       std::string_view package = "zlib") {
    // The variant is fixed to "shared", while the package name can differ between two pairs that
    // carry the same dates, which keeps their archives distinguishable.
    fixture7z::file_list files{{"index.json", index_json("shared", package)}};
    // With an empty made the expires text is ignored as well, so an undated pair is requested with
    // two empty strings.
    if (!made.empty()) {
        files.emplace_back("index-meta.json", R"({"schema_version":1,"made":")" + std::string(made) +
                                                  R"(","expires":")" + std::string(expires) + R"("})");
    }
    fs::create_directories(dir);
    EXPECT_TRUE(fixture7z::make_7z_from_files(dir / "index.7z", files));
    // The signature covers the finished archive, so signing has to come after packing.
    EXPECT_TRUE(fixture7z::sign_file(dir / "index.7z", dir / "index.7z.sig", fixture7z::test_private_key()));
    return {read_file(dir / "index.7z"), read_file(dir / "index.7z.sig")};
}

TEST_F(IndexRefresh, AnIndexOlderThanTheLocalCopyFromTheFutureOrPastItsExpiryIsRefused) {
    // The clock stands at noon on 2026-06-15.
    const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours(12);
    // The date errors name the archive's own URL, not the repository URL the fetcher was given.
    const std::string url = server.url("/repo/index.7z");
    struct date_case {
        const char* name;
        // "none" is a marker for the loop below and never reaches dated_pair.
        std::string local_made;    // empty: a local index without dates ("none": no local index)
        std::string fetched_made;  // empty: a fetched index without dates
        std::string fetched_expires;
        std::string expected;      // empty: accepted
    };
    // Limits are tested one second apart with the clock at 12:00:00. An expiry of 11:59:59 is
    // refused and 12:00:00 still accepted; a made time of 13:00:00 is within the one hour
    // tolerance and 13:00:01 is not. Equal made times are accepted, so the same index can be
    // fetched again. A fetched index without dates counts as older once the local one has a date,
    // but passes when neither has.
    const date_case cases[] = {
        {"newer", "2026-06-01T00:00:00Z", "2026-06-10T00:00:00Z", "2026-07-10T00:00:00Z", ""},
        {"same", "2026-06-10T00:00:00Z", "2026-06-10T00:00:00Z", "2026-07-10T00:00:00Z", ""},
        {"older", "2026-06-10T00:00:01Z", "2026-06-10T00:00:00Z", "2026-07-10T00:00:00Z",
         "index is older than the local copy: " + url},
        {"expired", "2026-04-01T00:00:00Z", "2026-05-01T00:00:00Z", "2026-06-15T11:59:59Z",
         "index expired on 2026-06-15T11:59:59Z: " + url},
        {"expires-this-second", "2026-04-01T00:00:00Z", "2026-05-01T00:00:00Z", "2026-06-15T12:00:00Z", ""},
        {"expired-without-local", "none", "2026-05-01T00:00:00Z", "2026-06-01T00:00:00Z",
         "index expired on 2026-06-01T00:00:00Z: " + url},
        {"local-without-dates", "", "2026-06-10T00:00:00Z", "2026-07-10T00:00:00Z", ""},
        {"fetched-without-dates", "2026-06-10T00:00:00Z", "", "", "index is older than the local copy: " + url},
        {"neither-with-dates", "", "", "", ""},
        {"made-within-the-tolerance", "2026-06-01T00:00:00Z", "2026-06-15T13:00:00Z", "2026-07-10T00:00:00Z", ""},
        {"made-in-the-future", "2026-06-01T00:00:00Z", "2026-06-15T13:00:01Z", "2026-07-10T00:00:00Z",
         "index made at 2026-06-15T13:00:01Z, after the local clock (2026-06-15T12:00:00Z): " + url},
        {"malformed-time", "none", "2026-06-10 00:00:00", "2026-07-10T00:00:00Z",
         "index.7z does not contain valid index-meta.json"},
    };
    // Numbers the directories, because dated_pair builds its files anew on each call and does not
    // look for existing ones.
    int n = 0;
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is to be judged against its own local copy, not against what an accepted row
        // before it stored.
        fs::remove_all(tree);
        if (c.local_made != "none") {
            // The local copy holds "curl" and the fetched one "zlib", so the two archives differ
            // even in the row where both made times are equal.
            store_locally(dated_pair(scratch.path() / ("local" + std::to_string(n)), c.local_made,
                                     "2026-12-31T00:00:00Z", "curl"));
        }
        const signed_pair fetched =
            dated_pair(scratch.path() / ("fetched" + std::to_string(n)), c.fetched_made, c.fetched_expires);
        ++n;
        publish(fetched);
        // With "none" there is no tree to walk, so an empty map of the same type stands for it.
        const auto before = fs::exists(tree) ? snapshot_tree(tree) : decltype(snapshot_tree(tree)){};

        auto forced = fetcher();
        // Replacing the clock keeps the results independent of the day the test runs.
        forced->clock = [&] { return std::chrono::system_clock::time_point(noon); };
        const fetch_status refreshed = forced->refresh_index(true);
        if (c.expected.empty()) {
            ASSERT_TRUE(refreshed.ok) << refreshed.error;
            // Shows a real replacement, since the archive stored before contained another package.
            EXPECT_EQ(local_archive(), fetched.archive);
        } else {
            EXPECT_FALSE(refreshed.ok);
            EXPECT_EQ(refreshed.error, c.expected);
            // For a row without a local index this also requires that the refused fetch created no
            // files in the tree.
            EXPECT_EQ(fs::exists(tree) ? snapshot_tree(tree) : decltype(before){}, before);
        }
    }
}

// The time of the last accepted index is kept before the pair is renamed,
// so an update cut off between the two renames (the pair no longer
// verifies) still refuses a replayed older or undated index.
TEST_F(IndexRefresh, AnUpdateCutOffBetweenThePairsRenamesKeepsTheRollbackCheck) {
    const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours(12);
    const std::string url = server.url("/repo/index.7z");
    const signed_pair first = dated_pair(scratch.path() / "first", "2026-06-01T00:00:00Z", "2026-07-01T00:00:00Z");
    const signed_pair second = dated_pair(scratch.path() / "second", "2026-06-10T00:00:00Z", "2026-07-10T00:00:00Z");
    const signed_pair undated = dated_pair(scratch.path() / "undated", "", "");
    // Each call builds a new fetcher, like a separate run of the program, so the time of the last
    // accepted index has to come from disk.
    const auto refresh = [&] {
        auto forced = fetcher();
        forced->clock = [&] { return std::chrono::system_clock::time_point(noon); };
        return forced->refresh_index(true);
    };

    publish(first);
    ASSERT_TRUE(refresh().ok);
    publish(second);
    {
        // The fault is limited to the signature's temporary file, so the archive is renamed and
        // the signature is not. It has to hit every call, because a single refused rename is tried
        // again. The block ends the fault before the next refresh.
        testing::injected_fault cut(file_operation::rename, testing::injected_fault::every_call, std::errc::io_error,
                                    temporary_index_path(index_signature_path(tree)));
        EXPECT_FALSE(refresh().ok);
    }
    ASSERT_EQ(local_archive(), second.archive) << "the pair is left mismatched";
    // The made time of the second index is on record although its refresh reported failure.
    EXPECT_EQ(read_file(accepted_index_made_path(tree)), "2026-06-10T00:00:00Z" + std::string(text_line_end));

    // The first index is dated 2026-06-01, before the recorded 2026-06-10, and the undated one
    // counts as older than any date. The mismatched pair itself could not supply a date to compare
    // with.
    for (const signed_pair* replayed : {&first, &undated}) {
        publish(*replayed);
        const fetch_status refused = refresh();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "index is older than the local copy: " + url);
    }
    // The made time equals the recorded one, which is accepted, so repeating the interrupted
    // update completes it.
    publish(second);
    const fetch_status repaired = refresh();
    ASSERT_TRUE(repaired.ok) << repaired.error;
    EXPECT_EQ(local_signature(), second.signature);
}

TEST_F(IndexRefresh, RepositoryUrlIsCheckedBeforeAnyRequest) {
    struct url_case {
        std::string url;
        std::string variant;
        std::string expected;
    };
    // An empty URL is answered with the settings that could supply one, the last of them ending in
    // the variant in upper case. A URL without the final slash is refused rather than completed.
    const url_case cases[] = {
        {"", "static",
         "no repository URL for variant 'static' (pass --repo or set TESSARY_REPO_URL / TESSARY_REPO_URL_STATIC)"},
        {"", "shared",
         "no repository URL for variant 'shared' (pass --repo or set TESSARY_REPO_URL / TESSARY_REPO_URL_SHARED)"},
        {server.url("/repo"), "shared", "repository URL must end with /"},
    };
    for (const url_case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.variant);
        const fetch_status loaded = fetcher(c.url, c.variant)->ensure_index(nullptr);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.error, c.expected);
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(tree / "index.7z"));
}

TEST_F(IndexRefresh, AStaticTreeAcceptsAStaticIndex) {
    publish(pair("static", "zlib"));
    // Has to come before fetcher(), which hands the current value of tree to the new object.
    tree = scratch.path() / "root" / "static";
    const fetch_status loaded = fetcher(server.url("/repo/"), "static")->ensure_index(nullptr);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_TRUE(fs::exists(index_signature_path(tree)));
}

TEST_F(IndexRefresh, AnUnwritableTreeIsReportedWithTheArchivePath) {
    publish(pair("shared", "zlib"));
    // A regular file at this path prevents the directory from being created. The download and its
    // checks succeed first, so the error comes from storing the pair, and it names the final
    // archive path rather than a temporary one.
    write_file(tree, "a file where the tree should be");
    const fetch_status refreshed = fetcher()->refresh_index(true);
    EXPECT_FALSE(refreshed.ok);
    EXPECT_EQ(refreshed.error, "cannot write " + path_text(index_archive_path(tree)));
}

TEST(WriteLocalIndex, ReplacesBothFilesAndLeavesNoTemporaryFiles) {
    testing::scratch_dir scratch;
    const fs::path tree = scratch.path() / "deep" / "shared";
    ASSERT_TRUE(write_local_index(tree, "old archive", "old signature"));
    // A temporary left over from an interrupted run is simply overwritten.
    write_file(temporary_index_path(index_archive_path(tree)), "stale leftover that is longer");
    // The explicit length of 11 (3 + 1 + 7) keeps the NUL byte; without it the string would end at
    // "new". This shows that the contents are written by length and not as C strings.
    ASSERT_TRUE(write_local_index(tree, std::string("new\0archive", 11), "new signature"));
    // Comparing the whole tree also proves that both temporary files are gone.
    EXPECT_EQ(snapshot_tree(tree), (std::map<std::string, std::string>{
                                       {"index.7z", std::string("new\0archive", 11)},
                                       {"index.7z.sig", "new signature"}}));
}

TEST(WriteLocalIndex, FileFailuresAreReportedAndLeaveNoTemporaryFiles) {
    struct fault_case {
        file_operation operation;
        // Counts calls of that operation from 1 while the fault is active. With rename 1 the
        // archive's first attempt fails and its retry is call 2; with rename 2 the signature's
        // first attempt fails and its retry is call 3.
        int nth;
        const char* only;  // the temporary whose calls fail, or nullptr for any file
        bool written;
    };
    // Failing every call defeats the retry as well, which is why the rows using it expect false.
    const int every = testing::injected_fault::every_call;
    const fault_case cases[] = {
        {file_operation::create, 1, nullptr, false}, {file_operation::create, 2, nullptr, false},
        {file_operation::write, 1, nullptr, false},  {file_operation::write, 2, nullptr, false},
        {file_operation::close, 1, nullptr, false},  {file_operation::close, 2, nullptr, false},
        // One refused rename over an existing file: the old file is removed and the rename tried again.
        {file_operation::rename, 1, nullptr, true},  {file_operation::rename, 2, nullptr, true},
        {file_operation::rename, every, "index.7z.tmp", false},
        {file_operation::rename, every, "index.7z.sig.tmp", false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE("operation " + std::to_string(static_cast<int>(c.operation)) + " call " + std::to_string(c.nth) +
                     " " + (c.only ? c.only : "any file"));
        testing::scratch_dir scratch;
        const fs::path tree = scratch.path() / "shared";
        ASSERT_TRUE(write_local_index(tree, "old archive", "old signature"));
        // The lambda ends the fault's lifetime as soon as the write returns, so the snapshot and
        // the directory cleanup run without it.
        const bool written = [&] {
            testing::injected_fault fault(c.operation, c.nth, std::errc::io_error, c.only ? tree / c.only : fs::path());
            return write_local_index(tree, "new archive", "new signature");
        }();
        EXPECT_EQ(written, c.written);
        const auto files = snapshot_tree(tree);
        EXPECT_FALSE(files.count("index.7z.tmp") || files.count("index.7z.sig.tmp"));
        if (c.written) {
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"index.7z", "new archive"},
                                                                 {"index.7z.sig", "new signature"}}));
        } else if (c.operation != file_operation::rename) {
            // These failures happen before the first rename, so the old pair must survive whole.
            // After a lasting rename failure the contents are not compared, since an old file may
            // already have been replaced or removed by then.
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"index.7z", "old archive"},
                                                                 {"index.7z.sig", "old signature"}}));
        }
    }
}

TEST(WriteLocalIndex, FailsWhenTheTreeCannotBeCreated) {
    testing::scratch_dir scratch;
    // A directory cannot be created beneath a regular file, so the call fails before it has
    // anywhere to write.
    write_file(scratch.path() / "blocker", "x");
    EXPECT_FALSE(write_local_index(scratch.path() / "blocker" / "shared", "a", "s"));
}

}  // namespace
}  // namespace tessary::install
