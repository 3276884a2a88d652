// Rotating the keys of a repository end to end: statements written with
// tessary-repo trust, served by nginx, followed by installers built with
// the first key.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "index/trust_statement.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "tree/layout.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using testing::process_result;

// Publishes a package repository into a scratch directory, serves it through nginx and checks
// which key changes an installer accepts or refuses. Each test puts statements and a re-signed
// index into the served directory, runs the installer against it, and compares exit status, error
// text and files in the tree. The two installer roots share one server but keep separate trees, so
// one can lag behind the other. Statement and index must both be in place before update runs,
// since nginx serves whatever the directory holds at that moment.
class TrustEndToEnd : public ::testing::Test {
protected:
    // The members below build their paths from this one, so it has to stay declared first.
    // Destruction runs in reverse, which stops nginx before scratch is destroyed.
    testing::scratch_dir scratch;
    published_repo shared{scratch.path() / "www" / "shared", scratch.path() / "stage", "shared"};
    fs::path keys = scratch.path() / "keys";
    installer_root early{scratch.path() / "early"};  // updates after every rotation
    installer_root late{scratch.path() / "late"};    // misses them
    std::unique_ptr<nginx_server> web;
    std::string zlib;

    void SetUp() override {
        web = std::make_unique<nginx_server>(scratch.path() / "nginx",
                                             std::vector<nginx_location>{{"/shared/", shared.dir()}});
        // The returned archive name is kept because list prints exactly that name once the package
        // is installed.
        zlib = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
        shared.index();
    }
    process_result run(const installer_root& root, std::vector<std::string> args) const {
        return root.run(std::move(args), {{"TESSARY_REPO_URL_SHARED", web->url("/shared/")}});
    }
    std::vector<std::string> tree_files(const installer_root& root) const {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : fixture7z::snapshot_tree(root.tree())) names.push_back(name);
        return names;
    }
};

TEST_F(TrustEndToEnd, InstallersFollowRotationsAndRefuseWhatRetiredKeysSign) {
    // A repository without statements: as before, plus one answered probe.
    for (const installer_root* root : {&early, &late}) {
        const process_result updated = run(*root, {"update"});
        ASSERT_EQ(updated.exit_status, 0) << updated.err;
        EXPECT_EQ(updated.err, "");
    }
    const std::vector<nginx_server::logged_request> probes = web->requests("/shared/trust-2.json");
    // One probe from each root. The 404 ends the search for statements, so no signature is
    // requested, while each root still fetches the index once.
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].status, 404);
    EXPECT_EQ(web->request_count("/shared/index.7z"), 2u);
    EXPECT_EQ(web->request_count("/shared/trust-2.json.sig"), 0u);
    // The exact list also shows that a repository without statements leaves no trusted statement
    // file in the tree.
    EXPECT_EQ(tree_files(early), (std::vector<std::string>{".lock", "index.7z", "index.7z.sig", "packages",
                                                           "packages/.index-made"}));

    // Three rotations: two roots (both must sign the next), then a new index
    // key signed by both, then one root alone; the early tree follows each.
    const fs::path root1 = make_key_pair(keys, "root1");
    const fs::path root2 = make_key_pair(keys, "root2");
    const fs::path index2 = make_key_pair(keys, "index2");
    const fs::path index3 = make_key_pair(keys, "index3");
    const fs::path index4 = make_key_pair(keys, "index4");
    // Publishes the next statement, then an index signed with the key it names, and lets only the
    // early root update. The lambda must return void because ASSERT_EQ leaves it with a bare
    // return.
    const auto rotate = [&](const std::vector<fs::path>& roots, int threshold, const fs::path& index_key,
                            const std::vector<fs::path>& signers) {
        std::vector<fs::path> root_publics;
        for (const fs::path& root : roots) root_publics.push_back(public_half(root));
        shared.trust(root_publics, threshold, public_half(index_key), signers);
        shared.sign_index_with(index_key);
        shared.index();
        const process_result followed = run(early, {"update"});
        ASSERT_EQ(followed.exit_status, 0) << followed.err;
        EXPECT_EQ(followed.err, "");
    };
    // Becomes version 2. The installer knows only the key it was built with, so that key signs
    // too, next to both new roots that meet the statement's own threshold of 2.
    rotate({root1, root2}, 2, index2, {signing_key(), root1, root2});
    rotate({root1, root2}, 2, index3, {root1, root2});
    // Version 4 needs only root2 for itself, but version 3 asked for two root signatures, so root1
    // signs its own removal.
    rotate({root2}, 1, index4, {root1, root2});
    EXPECT_EQ(read_file(trusted_statement_path(early.tree())), read_file(shared.dir() / "trust-4.json"));

    // The late root still has the index from before the rotations, signed with the first key, and
    // installs from it without an update.
    const process_result caught_up = run(late, {"install", "zlib", "--yes"});
    EXPECT_EQ(caught_up.exit_status, 0) << "the local index still loads: " << caught_up.err;
    const process_result followed = run(late, {"update"});
    ASSERT_EQ(followed.exit_status, 0) << followed.err;
    EXPECT_EQ(read_file(trusted_statement_path(late.tree())), read_file(shared.dir() / "trust-4.json"))
        << "three statements followed in one update";
    EXPECT_EQ(run(late, {"list"}).out, zlib + "\n");

    // Whoever holds only a retired index key, and hides the statements,
    // gets nothing accepted; the local pair stays as it was.
    const std::string kept = read_file(index_archive_path(late.tree()));
    // The late root already stores statement 4, which names index4. Taking the files off the
    // server therefore does not bring index2 back, although version 2 once named it.
    for (int version = 2; version <= 4; ++version) {
        fs::rename(shared.dir() / trust_statement_name(version), scratch.path() / trust_statement_name(version));
    }
    shared.sign_index_with(index2);
    shared.index("", {}, {}, false);
    const process_result refused = run(late, {"update"});
    EXPECT_EQ(refused.exit_status, 20);
    EXPECT_EQ(refused.err, "index signature rejected\n");
    EXPECT_EQ(read_file(index_archive_path(late.tree())), kept);
}

TEST_F(TrustEndToEnd, TooFewRootKeysOrAnExpiredStatementAcceptNoIndex) {
    // Leaves a valid local index behind, which the list near the end of this test relies on.
    ASSERT_EQ(run(early, {"update"}).exit_status, 0);
    const fs::path root1 = make_key_pair(keys, "root1");
    const fs::path root2 = make_key_pair(keys, "root2");
    const fs::path index2 = make_key_pair(keys, "index2");

    // Statement 2 signed by one of the two root keys it names, as a forger
    // holding the old key and one new root would write it.
    const auto key = [](const fs::path& file) { return testing::test_key::from_private_pem(file); };
    const testing::test_key old_key = key(signing_key()), first = key(root1), second = key(root2);
    const std::string statement = testing::statement_document(2, {&first, &second}, 2, key(index2));
    fixture7z::write_file(shared.dir() / "trust-2.json", statement);
    // The old key vouches for the change to the installer but is not among the statement's own
    // roots, so only root1 counts there: 1 of 2.
    fixture7z::write_file(shared.dir() / "trust-2.json.sig", testing::statement_signatures(statement, {&old_key, &first}));
    const process_result refused = run(early, {"update"});
    EXPECT_EQ(refused.exit_status, 20);
    EXPECT_EQ(refused.err, "trust statement 2 is not signed by enough of its own root keys (1 of 2): " +
                               web->url("/shared/trust-2.json") + "\n");
    // A refused statement must not be stored, or later updates would build on it.
    EXPECT_FALSE(fs::exists(trusted_statement_path(early.tree())));

    // A statement past its end: nothing new until a newer one is published.
    fs::remove(shared.dir() / "trust-2.json");
    // With both files gone, the trust call below writes version 2 afresh.
    fs::remove(shared.dir() / "trust-2.json.sig");
    // Epoch 1000000000 is 2001-09-09T01:46:40Z, and an expiry of 1 adds one day, giving the
    // 2001-09-10T01:46:40Z expected below. Both needed keys sign, so the date is the only reason
    // for refusal.
    shared.trust({public_half(root1)}, 1, public_half(index2), {signing_key(), root1}, {"--expires-in", "1"},
                 {{"SOURCE_DATE_EPOCH", "1000000000"}});
    shared.sign_index_with(index2);
    shared.index("", {}, {}, false);
    const process_result expired = run(early, {"update"});
    EXPECT_EQ(expired.exit_status, 20);
    EXPECT_EQ(expired.err, "trust statement 2 expired on 2001-09-10T01:46:40Z; no new index is accepted until the "
                           "repository publishes a newer one: " + web->url("/shared/trust-2.json") + "\n");
    EXPECT_EQ(run(early, {"list", "--available"}).exit_status, 0) << "the local index stays usable";
    // Version 3 replaces root1 with root2, so both sign. The expired statement still serves as the
    // link to its successor, and the index needs no new signature because index2 stays the index
    // key.
    shared.trust({public_half(root2)}, 1, public_half(index2), {root1, root2});
    const process_result renewed = run(early, {"update"});
    EXPECT_EQ(renewed.exit_status, 0) << renewed.err;
}

}  // namespace
}  // namespace tessary::install::e2e
