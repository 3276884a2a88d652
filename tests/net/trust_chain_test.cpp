// Following a repository's trust statements before a fetched index is
// trusted: rotations of the index key are followed from the built-in key,
// and neither a retired key nor too few root keys nor an old statement
// gets an index accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/tree_trust.hpp"
#include "net/package_fetcher.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tests/support/test_keys.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture7z::read_file;
using fixture7z::snapshot_tree;
using testing::statement_document;
using testing::statement_signatures;
using testing::test_key;

// The built-in key holds two parts at the start. It signs the first index, and it is the one root
// key of statement 1, which is why the refusal text further down can say "0 of 1" when its
// signature is absent.
const test_key built_in = test_key::from_private_pem(fixture7z::test_private_key());
const test_key root_a = test_key::generate();
const test_key root_b = test_key::generate();
const test_key root_c = test_key::generate();
const test_key index2 = test_key::generate();
const test_key index3 = test_key::generate();
const test_key index4 = test_key::generate();

class TrustChain : public ::testing::Test {
protected:
    testing::https_test_server server;
    testing::scratch_dir scratch;
    // Declared after scratch because its initializer reads scratch.path(), and members are built
    // in the order they are declared. A test may point it elsewhere to play a second installation
    // against the same server.
    fs::path tree = scratch.path() / "root" / "shared";

    // index.7z naming one package, signed by `key`; the bytes served.
    std::pair<std::string, std::string> publish_index(const test_key& key, std::string_view package) {
        // One directory for each package name, so asking for the same package again reuses the
        // archive already built. Signing "evil" with three retired keys therefore changes only the
        // signature, not the archive bytes.
        const fs::path dir = scratch.path() / ("index-" + std::string(package));
        if (!fs::exists(dir / "index.7z")) {
            fs::create_directories(dir);
            const std::string json = R"({"schema_version":1,"variant":"shared","base_url":"","archives":[)"
                                     R"({"path":")" + std::string(package) + R"(-1-1.7z","name":")" +
                                     std::string(package) + R"("}]})";
            // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void
            // and this one returns the pair.
            EXPECT_TRUE(fixture7z::make_signed_index(dir, json));
        }
        // Only the archive is read back from the directory. The signature served is made here with
        // the caller's key, over exactly the bytes that are served.
        std::pair<std::string, std::string> served{read_file(dir / "index.7z"), ""};
        served.second = key.sign(served.first);
        server.serve("/repo/index.7z", served.first);
        server.serve("/repo/index.7z.sig", served.second);
        return served;
    }

    // The served name follows the version inside the document, which must parse because the result
    // is dereferenced unchecked. A test that wants the name and the version to disagree has to
    // serve the two files by hand.
    void publish_statement(const std::string& document, const std::vector<const test_key*>& signers) {
        const std::uint64_t version = parse_trust_statement(document)->version;
        server.serve("/repo/" + trust_statement_name(version), document);
        server.serve("/repo/" + trust_signatures_name(version), statement_signatures(document, signers));
    }
    // Takes away the statement but leaves its signatures in place. A 404 reads as the end of the
    // chain, so the refresh goes on with what it has, whereas the 503 used further down makes the
    // refresh itself fail.
    void hide_statement(std::uint64_t version) {
        server.respond("/repo/" + trust_statement_name(version), {404, "gone"});
    }

    std::string statement_url(std::uint64_t version) { return server.url("/repo/" + trust_statement_name(version)); }

    // Each call builds a new fetcher, so whatever one refresh leaves to the next has to come from
    // the tree on disk. With force the index is fetched again; without it ensure_index can answer
    // from the local pair and send no request at all.
    fetch_status refresh(bool force = true) {
        package_fetcher fetcher(server.url("/repo/"), tree, "shared", false);
        fetcher.timing = http_timing{5s, 1ms, 1ms};
        fetcher.clock = [this] { return now; };
        fetch_status status = force ? fetcher.refresh_index(true) : fetcher.ensure_index(nullptr);
        // Set on success only, so after a refused refresh it still names the package of the last
        // index that was taken.
        if (status.ok) loaded = std::string(fetcher.index->archives.at(0).name.str());
        return status;
    }

    std::uint64_t kept_version() { return read_kept_statement(tree)->version; }

    // Noon UTC on 15 June 2026, handed to the fetcher in place of the real time. An expiry of
    // 11:59:59Z that day is thus one second past, and 31 December is still ahead, whenever the
    // tests run.
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours(12);
    std::string loaded;  // the package of the index the last refresh took
};

// Statement 2 moves the roots to a and b (both must sign what follows) and
// the index to index2.
const std::string statement2 = statement_document(2, {&root_a, &root_b}, 2, index2);
// Statement 2 has to satisfy two sets of root keys: the built-in key for statement 1, and both a
// and b for its own threshold of two. Dropping any one of the three gets it refused.
const std::vector<const test_key*> signers2{&built_in, &root_a, &root_b};

TEST_F(TrustChain, AnInstallerFollowsEveryRotationItMissedInOneUpdate) {
    publish_index(built_in, "zlib");
    ASSERT_TRUE(refresh(false).ok);

    publish_statement(statement2, signers2);
    // The built-in key cannot verify an index signed by index2, so the refresh must go through
    // statement 2 to accept this one.
    publish_index(index2, "curl");
    fetch_status followed = refresh();
    ASSERT_TRUE(followed.ok) << followed.error;
    EXPECT_EQ(loaded, "curl");
    EXPECT_EQ(read_file(trusted_statement_path(tree)), statement2);
    EXPECT_EQ(read_local_index_keys(tree), std::vector<std::string>{index2.raw_public()});
    // Counted before the unforced refresh, so that the equal count afterwards proves no request
    // was sent.
    const std::size_t asked = server.request_count();
    ASSERT_TRUE(refresh(false).ok) << "the kept pair loads by the kept key";
    EXPECT_EQ(loaded, "curl");
    EXPECT_EQ(server.request_count(), asked);

    // Two more: roots to b and c (one of them suffices), then to c alone.
    publish_statement(statement_document(3, {&root_b, &root_c}, 1, index3), {&root_a, &root_b});
    // Statement 3 above needed both a and b, the two of two that statement 2 demands, and b also
    // meets its own threshold of one. Here c alone does both jobs: it is one of the roots of
    // statement 3 and the only root of statement 4.
    const std::string statement4 = statement_document(4, {&root_c}, 1, index4);
    publish_statement(statement4, {&root_c});
    publish_index(index4, "openssl");
    // An empty tree has no kept statement, so this refresh starts from the built-in key and must
    // climb through 2, 3 and 4 by itself.
    tree = scratch.path() / "missed-them" / "shared";
    const std::size_t before = server.request_count();
    followed = refresh(false);
    ASSERT_TRUE(followed.ok) << followed.error;
    EXPECT_EQ(loaded, "openssl");
    EXPECT_EQ(read_file(trusted_statement_path(tree)), statement4);
    std::vector<std::string> asked_for;
    for (const auto& request : server.requests()) asked_for.push_back(request.target);
    // Drops the requests of the earlier refreshes, leaving only those of the new installation for
    // the comparison of order.
    asked_for.erase(asked_for.begin(), asked_for.begin() + static_cast<std::ptrdiff_t>(before));
    // The index pair comes first, and only its failure to verify starts the climb. Each statement
    // is followed by its signatures, and the missing trust-5.json ends the climb, so no signatures
    // are asked for there.
    EXPECT_EQ(asked_for, (std::vector<std::string>{"/repo/index.7z", "/repo/index.7z.sig", "/repo/trust-2.json",
                                                   "/repo/trust-2.json.sig", "/repo/trust-3.json",
                                                   "/repo/trust-3.json.sig", "/repo/trust-4.json",
                                                   "/repo/trust-4.json.sig", "/repo/trust-5.json"}));

    // An index signed by any retired key is refused now, also while the
    // server hides every statement.
    for (int version = 2; version <= 5; ++version) hide_statement(version);
    for (const test_key* retired : {&built_in, &index2, &index3}) {
        publish_index(*retired, "evil");
        followed = refresh();
        EXPECT_FALSE(followed.ok);
        EXPECT_EQ(followed.error, "index signature rejected");
    }
    EXPECT_EQ(kept_version(), 4u);
}

TEST_F(TrustChain, AStatementWithoutEnoughOfTheRightSignaturesChangesNothing) {
    publish_index(built_in, "zlib");
    ASSERT_TRUE(refresh(false).ok);
    // Signed by a key the installer does not know yet, which forces each refresh below to ask for
    // statement 2.
    publish_index(index2, "curl");
    struct refused_case {
        const char* name;
        std::function<void()> publish;
        std::string expected;
    };
    // The cases share one server and run in order, each replacing what the one before it served.
    // In the first, the built-in key satisfies statement 1 but only a of a and b has signed. In
    // the second, a and b satisfy statement 2 itself, but index2 is no root key of statement 1,
    // hence 0 of 1.
    const refused_case cases[] = {
        {"one-of-two-incoming-root-keys", [&] { publish_statement(statement2, {&built_in, &root_a}); },
         "trust statement 2 is not signed by enough of its own root keys (1 of 2): " + statement_url(2)},
        {"signed-by-the-index-key", [&] { publish_statement(statement2, {&index2, &root_a, &root_b}); },
         "trust statement 2 is not signed by enough root keys of statement 1 (0 of 1): " + statement_url(2)},
        {"signatures-missing",
         [&] {
             server.serve("/repo/" + trust_statement_name(2), statement2);
             server.respond("/repo/" + trust_signatures_name(2), {404, "gone"});
         },
         "cannot fetch the signatures of trust statement 2 (HTTP 404): " + server.url("/repo/trust-2.json.sig")},
        {"statement-unavailable", [&] { server.respond("/repo/" + trust_statement_name(2), {503, "busy"}); },
         "cannot fetch trust statement 2 (HTTP 503): " + statement_url(2)},
    };
    const auto before = snapshot_tree(tree);
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        const fetch_status refused = refresh();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, c.expected);
        EXPECT_EQ(snapshot_tree(tree), before);
    }
}

TEST_F(TrustChain, AnOlderStatementServedAfterANewerOneIsRefused) {
    publish_statement(statement2, signers2);
    publish_index(index2, "curl");
    ASSERT_TRUE(refresh().ok);
    // Statement 2 again where 3 belongs, with all its signatures.
    server.serve("/repo/" + trust_statement_name(3), statement2);
    // These signatures are valid for the document, so the refusal can only come from the version
    // inside it: 2 where the name says 3.
    server.serve("/repo/" + trust_signatures_name(3), statement_signatures(statement2, signers2));
    const fetch_status refused = refresh();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "trust statement 3 is refused: it is version 2: " + statement_url(3));
    EXPECT_EQ(kept_version(), 2u);
}

TEST_F(TrustChain, AnExpiredStatementBlocksNewIndexesUntilANewerOneArrives) {
    publish_index(built_in, "zlib");
    ASSERT_TRUE(refresh(false).ok);
    publish_statement(statement_document(2, {&root_a}, 1, index2, "2026-06-15T11:59:59Z"), {&built_in, &root_a});
    publish_index(index2, "curl");
    const fetch_status blocked = refresh();
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.error,
              "trust statement 2 expired on 2026-06-15T11:59:59Z; no new index is accepted until the repository "
              "publishes a newer one: " + statement_url(2));
    // Expiry stops new indexes only. The unforced call loads the pair signed by the built-in key
    // that is already on disk.
    ASSERT_TRUE(refresh(false).ok) << "the local index stays usable";
    EXPECT_EQ(loaded, "zlib");

    // Root a alone is enough, being the single root of both statements. The expired statement 2
    // still serves as the step that leads to statement 3.
    publish_statement(statement_document(3, {&root_a}, 1, index3, "2026-12-31T00:00:00Z"), {&root_a});
    publish_index(index3, "openssl");
    const fetch_status renewed = refresh();
    ASSERT_TRUE(renewed.ok) << renewed.error;
    EXPECT_EQ(loaded, "openssl");
}

// The statement is kept as soon as it verifies, the new index key just
// before the pair's renames. An update cut off in between leaves the old
// pair loading by the old key and the retired key refused; a run killed
// after the archive's rename leaves a pair the next load completes.
TEST_F(TrustChain, TheKeptStatementSurvivesAnUpdateCutOffBeforeThePairsRenames) {
    publish_index(built_in, "zlib");
    ASSERT_TRUE(refresh(false).ok);
    publish_statement(statement2, signers2);
    const auto [archive, signature] = publish_index(index2, "curl");
    {
        // The archive's rename refused, and so is removing the old archive to try again.
        const fs::path archive_path = index_archive_path(tree);
        const file_fault_hook before = set_file_fault_hook([&](file_operation operation, const fs::path& path) {
            const bool cut = (operation == file_operation::rename && path == temporary_index_path(archive_path)) ||
                             (operation == file_operation::remove && path == archive_path);
            return cut ? std::make_error_code(std::errc::io_error) : std::error_code{};
        });
        EXPECT_EQ(refresh().error, "cannot write " + path_text(archive_path));
        // The earlier hook has to be back before the refreshes below, and before archive_path,
        // which the lambda holds by reference, goes out of scope.
        set_file_fault_hook(before);
    }
    // Both keys are kept, the new one first, so either the old or the new pair can be verified
    // after a cut at this point.
    EXPECT_EQ(read_local_index_keys(tree), (std::vector<std::string>{index2.raw_public(), built_in.raw_public()}));
    EXPECT_EQ(read_file(trusted_statement_path(tree)), statement2);
    const std::size_t asked = server.request_count();
    ASSERT_TRUE(refresh(false).ok);
    EXPECT_EQ(loaded, "zlib");
    EXPECT_EQ(server.request_count(), asked) << "no fetch: the old pair is whole and verifies";

    hide_statement(2);
    publish_index(built_in, "evil");
    // The built-in key is still in the local list, yet that list only opens the pair on disk. A
    // fetched index is judged by the kept statement, which names index2.
    EXPECT_EQ(refresh().error, "index signature rejected");

    // What a kill after the archive's rename leaves.
    ASSERT_TRUE(keep_local_index_keys(tree, {index2.raw_public(), built_in.raw_public()}));
    // The new archive takes its final name while its signature still has the temporary one, so the
    // signature under the final name belongs to the old archive. The load must notice this and
    // move the waiting signature into place.
    fixture7z::write_file(index_archive_path(tree), archive);
    fixture7z::write_file(temporary_index_path(index_signature_path(tree)), signature);
    ASSERT_TRUE(refresh(false).ok);
    EXPECT_EQ(loaded, "curl");
    EXPECT_EQ(read_file(index_signature_path(tree)), signature);
    EXPECT_FALSE(fs::exists(temporary_index_path(index_signature_path(tree))));
}

}  // namespace
}  // namespace tessary::install
