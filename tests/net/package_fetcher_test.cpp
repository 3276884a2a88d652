/*
 * Checks how package_fetcher turns a list of items into files in the package cache: which base URL
 * it picks, what progress it reports, how it resumes a partial file and when it hands an archive
 * on. Each test sets up its server responses and cache files first, then calls download_items and
 * compares the status with the cached files, the recorded progress or the server's request count.
 * No signed index is needed, because store_index is given one built in memory.
 */
#include "net/package_fetcher.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/sha256.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::https_test_server;

// Hashes with OpenSSL directly, so the expected digests do not depend on the project's own
// hashing; just the hex conversion is shared with it.
std::string digest_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_lower(digest, sizeof digest);
}

// A file that cannot be opened yields an empty string, so comparing with a non-empty text also
// fails when the file is missing.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets nothing but the base URL; the archives to download are passed to download_items by the
// caller.
repository_index index_with_base(std::string_view base_url) {
    repository_index index;
    index.base_url = maplume::value_t{base_url, maplume::value_kind::string};
    return index;
}

class PackageFetcher : public ::testing::Test {
protected:
    https_test_server server;
    testing::scratch_dir scratch;
    testing::recording_observer progress;

    // The name selects a tree of its own below the scratch directory. The directory is not created
    // here, which NothingToDownloadTouchesNothing relies on.
    std::unique_ptr<package_fetcher> make(const std::string& repo, bool explicit_repo, const std::string& name) {
        auto fetcher = std::make_unique<package_fetcher>(repo, scratch.path() / name, "shared", explicit_repo);
        fetcher->timing = http_timing{5s, 1ms, 1ms};
        return fetcher;
    }
};

TEST_F(PackageFetcher, ArchiveBaseFollowsExplicitRepoThenIndexThenRepo) {
    server.serve("/repo/a.7z", "from repo");
    server.serve("/mirror/a.7z", "from mirror");
    const std::string repo = server.url("/repo/");
    const std::string mirror = server.url("/mirror/");
    struct base_case {
        const char* name;
        std::string repo_url;
        bool explicit_repo;
        // nullopt means that no index is stored at all, while an empty string means a stored index
        // without a base URL.
        std::optional<std::string> index_base;
        const char* expected;
    };
    // Both servers' paths offer a.7z with different text, so the cached contents reveal which base
    // was used. An explicit URL wins unless it is empty; otherwise the index's base wins if it has
    // one, and the repository URL comes last.
    const base_case cases[] = {
        {"no-index", repo, false, std::nullopt, "from repo"},
        {"index-without-base", repo, false, std::string{}, "from repo"},
        {"index-base-wins-over-environment", repo, false, mirror, "from mirror"},
        {"explicit-repo-wins-over-index", repo, true, mirror, "from repo"},
        {"empty-explicit-repo-falls-back", "", true, mirror, "from mirror"},
    };
    for (const base_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate tree per row, so that an a.7z cached by an earlier row cannot answer for this
        // one.
        auto fetcher = make(c.repo_url, c.explicit_repo, c.name);
        if (c.index_base) fetcher->store_index(index_with_base(*c.index_base));
        // The empty digest leaves the contents unchecked, so either text is accepted and the
        // comparison below decides.
        const fetch_status status = fetcher->download_items({{"a.7z", "", 0}}, 6, progress);
        ASSERT_TRUE(status.ok) << status.error;
        EXPECT_EQ(read_file(package_cache_path(fetcher->tree) / "a.7z"), c.expected);
    }
}

TEST_F(PackageFetcher, RefusesMissingOrUnterminatedBaseBeforeAnyRequest) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "no repository URL for archives"},
        {server.url("/repo"), "repository URL must end with /"},
    };
    for (const auto& [repo, message] : cases) {
        SCOPED_TRACE(repo);
        auto fetcher = make(repo, false, "tree");
        const fetch_status status = fetcher->download_items({{"a.7z", "", 1}}, 6, progress);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.error, message);
    }
    // The refusal comes before the batch is announced, so the observer hears nothing, not even a
    // start.
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PackageFetcher, ReportsProgressCountingReportedBytesForUnknownSizes) {
    const std::string big(70000, 'x');
    server.serve("/repo/big.7z", big);
    server.serve("/repo/sub/small.7z", "small");
    auto fetcher = make(server.url("/repo/"), false, "tree");
    // Size 0 means unknown: the announced total stays 0, while the bytes done still count what
    // arrives, 70000 + 5 = 70005.
    const std::vector<fetch_item> items{{"big.7z", digest_of(big), 0}, {"sub/small.7z", digest_of("small"), 0}};
    const fetch_status status = fetcher->download_items(items, 1, progress);
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(read_file(package_cache_path(fetcher->tree) / "sub" / "small.7z"), "small");

    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front().items_total, 2u);
    EXPECT_EQ(progress.calls.front().bytes_total, 0u);
    const testing::progress_record& last = progress.calls.back();
    EXPECT_EQ(last.items_done, 2u);
    EXPECT_EQ(last.bytes_done, big.size() + 5);
    EXPECT_FALSE(progress.running());
}

TEST_F(PackageFetcher, AResumedArchiveShowsFromTheBytesAlreadyKept) {
    const std::string first(1000, 'f');
    const std::string big(200000, 'b');
    server.serve("/repo/first.7z", first);
    testing::test_response ranged;
    ranged.body = big;
    ranged.honour_range = true;
    server.respond("/repo/big.7z", ranged);
    auto fetcher = make(server.url("/repo/"), false, "tree");
    const fs::path packages = package_cache_path(fetcher->tree);
    fs::create_directories(packages);
    // The name is the archive's with ".tmp." in front, which is where the fetcher looks for a
    // partial download. The temporary stream closes at the end of the statement, so all 150000
    // bytes are on disk before the download starts.
    std::ofstream(packages / ".tmp.big.7z", std::ios::binary) << big.substr(0, 150000);

    const std::vector<fetch_item> items{{"first.7z", digest_of(first), first.size()},
                                        {"big.7z", digest_of(big), big.size()}};
    const fetch_status status = fetcher->download_items(items, 1, progress);
    ASSERT_TRUE(status.ok) << status.error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> big_figures;  // (item done, batch done)
    for (const testing::progress_record& r : progress.calls) {
        // Keeps the progress calls for big.7z alone; those for first.7z would add figures of their
        // own.
        if (r.call == testing::progress_call::progressed && r.item == "big.7z") {
            EXPECT_EQ(r.item_total, big.size());
            big_figures.emplace_back(r.item_done, r.bytes_done);
        }
    }
    // The first figure already includes the kept bytes: 150000 for the item, and 151000 for the
    // batch with the 1000 of first.7z. The remaining 50000 then bring them to 200000 and 201000. A
    // restart from zero would show a smaller first figure.
    const decltype(big_figures) expected{{150000, 151000}, {200000, 201000}};
    EXPECT_EQ(big_figures, expected);
    EXPECT_EQ(progress.calls.front().bytes_total, 201000u);
}

// Each archive is handed on as soon as it is verified in the cache, while
// later ones may still be on the way; a cached copy counts at once.
TEST_F(PackageFetcher, HandsOnEachArchiveOnceItIsInTheCache) {
    auto fetcher = make(server.url("/repo/"), false, "tree");
    const fs::path packages = package_cache_path(fetcher->tree);
    fs::create_directories(packages);
    // The server has no response for this archive, so it has to be taken from the cache.
    std::ofstream(packages / "cached.7z", std::ios::binary) << "cached";
    server.serve("/repo/a.7z", "aaa");
    testing::test_response held;
    held.body = "bbb";
    // The server holds back b until the gate is opened, which happens in the callback for a. If
    // archives were handed on only at the end of the batch, the gate would stay shut and b could
    // not arrive.
    held.wait_gate = "a-ready";
    server.respond("/repo/b.7z", held);
    const std::vector<fetch_item> items{
        {"cached.7z", digest_of("cached"), 6}, {"a.7z", digest_of("aaa"), 3}, {"b.7z", digest_of("bbb"), 3}};
    std::vector<std::string> ready;
    const fetch_status status = fetcher->download_items(items, 2, progress, [&](const fetch_item& item) {
        // The served bodies repeat the first letter of the path three times, so "a.7z" must read
        // "aaa" at the moment it is handed on.
        EXPECT_EQ(read_file(packages / item.path), item.path == "cached.7z" ? "cached" : std::string(3, item.path[0]));
        ready.push_back(item.path);
        // b is answered only once a was handed on.
        if (item.path == "a.7z") server.open_gate("a-ready");
    });
    ASSERT_TRUE(status.ok) << status.error;
    // The order is fixed by the setup: the cached copy counts at once, and b cannot be answered
    // before a was handed on.
    EXPECT_EQ(ready, (std::vector<std::string>{"cached.7z", "a.7z", "b.7z"}));
}

TEST_F(PackageFetcher, PassesTheFirstFailureThroughAndFinishesTheBatch) {
    auto fetcher = make(server.url("/repo/"), false, "tree");
    const fetch_status status = fetcher->download_items({{"missing.7z", "", 10}}, 6, progress);
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, "HTTP 404");
    ASSERT_FALSE(progress.calls.empty());
    // The batch was announced with its full size before the request failed, so the observer must
    // also be told that it ended.
    EXPECT_EQ(progress.calls.front().bytes_total, 10u);
    EXPECT_FALSE(progress.running());
}

TEST_F(PackageFetcher, NothingToDownloadTouchesNothing) {
    // An empty URL is refused as soon as there is an item to fetch, so success here shows that an
    // empty list is settled before the URL is looked at.
    auto fetcher = make("", false, "tree");
    EXPECT_TRUE(fetcher->download_items({}, 6, progress).ok);
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_FALSE(fs::exists(fetcher->tree));
}

}  // namespace
}  // namespace tessary::install
