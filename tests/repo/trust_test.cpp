// tessary-repo's trust statements as a publisher rotates keys with them:
// too few signing keys are refused, a retired index key cannot sign, and
// verify follows the chain as an installer does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index/tree_trust.hpp"
#include "tests/repo/repo_tool.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using fixture7z::read_file;
using fixture7z::write_file;
using tool_result = testing::process_result;

// This key pair stands for statement 1: its public half is the one root key that must sign
// statement 2, and its private half signs the index until a statement names another index key.
const fs::path built_in_private = fs::path(TESSARY_TEST_KEY_DIR) / "index-private.pem";
const fs::path built_in_public = fs::path(TESSARY_TEST_KEY_DIR) / "index-public.pem";

tool_result repo_tool(std::vector<std::string> args) { return repo_testing::run_repo_tool(std::move(args)); }

class RepoTrust : public ::testing::Test {
protected:
    // Has to stay declared before repo, whose initializer calls scratch.path(); members are
    // initialized in the order of declaration.
    fixture7z::scratch_dir scratch;
    fs::path repo = scratch.path() / "repo";

    // Runs before each test, so each one starts with fresh keys, one packed package and no trust
    // statement. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        fs::create_directories(repo);
        for (const char* name : {"root1", "root2", "root3", "index2", "index3"}) {
            ASSERT_EQ(repo_tool({"keygen", "--private-key", key(name).string(), "--public-key", pub(name).string()})
                          .exit_status,
                      0);
        }
        write_file(scratch.path() / "stage" / "bin" / "z.dll", "z");
        ASSERT_EQ(repo_tool({"pack", (scratch.path() / "stage").string(), "--repo", repo.string(), "--name", "zlib",
                             "--version", "1", "--revision", "1"})
                      .exit_status,
                  0);
    }
    fs::path key(const std::string& name) { return scratch.path() / (name + ".pem"); }
    fs::path pub(const std::string& name) { return scratch.path() / (name + ".pub.pem"); }

    // Roots and the index key are given by name and become public key files, while signers are
    // paths to private keys, so that the built-in key, which lies outside the scratch directory,
    // can sign too. The threshold is text passed on unchecked, which lets a test ask for an
    // impossible one.
    tool_result trust(const std::vector<std::string>& roots, const std::string& threshold, const std::string& index_key,
                      const std::vector<fs::path>& signers, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"trust", repo.string(), "--key", built_in_public.string(), "--threshold",
                                      threshold, "--index-key", pub(index_key).string()};
        for (const std::string& root : roots) args.insert(args.end(), {"--root", pub(root).string()});
        for (const fs::path& signer : signers) args.insert(args.end(), {"--sign", signer.string()});
        args.insert(args.end(), more.begin(), more.end());
        return repo_tool(args);
    }
    tool_result index(const fs::path& signing) {
        return repo_tool({"index", repo.string(), "--variant", "shared", "--key", signing.string()});
    }
    // Gives the tool the built-in public key alone, so a later index key can be accepted only by
    // way of the statements in the repository.
    tool_result verify() { return repo_tool({"verify", repo.string(), "--key", built_in_public.string()}); }
};

TEST_F(RepoTrust, ARotationNeedsBothThresholdsAndRetiresTheOldIndexKey) {
    // Statement 2: three root keys, two of which sign what follows; the
    // built-in key (statement 1) must sign too.
    const std::vector<std::string> roots{"root1", "root2", "root3"};
    struct refused_case {
        std::vector<fs::path> signers;
        std::string err;
    };
    // The first case has two of the new roots but not the old one. The second meets the old
    // threshold, 1 of 1, but has only root1 of the two new roots needed.
    const refused_case refused[] = {
        {{key("root1"), key("root2")}, "the signing keys include 0 of the 1 root keys of statement 1 that statement 2 needs\n"},
        {{built_in_private, key("root1")}, "the signing keys include 1 of the 2 of its own root keys that statement 2 needs\n"},
    };
    // A refusal must leave neither file behind; a stray trust-2.json would also turn the next
    // attempt into statement 3.
    for (const refused_case& c : refused) {
        const tool_result r = trust(roots, "2", "index2", c.signers);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(repo / "trust-2.json"));
        EXPECT_FALSE(fs::exists(repo / "trust-2.json.sig"));
    }
    // Built-in alone would also be too few signers, so getting this message shows that the
    // threshold's range is checked before signatures are counted.
    EXPECT_EQ(trust(roots, "4", "index2", {built_in_private}).err,
              "the threshold must be from 1 to the number of root keys (3)\n");

    // Exactly enough: the built-in key is 1 of 1 for statement 1, and root1 with root3 make 2 of 2
    // for statement 2. root2 need not sign.
    const tool_result made = trust(roots, "2", "index2", {built_in_private, key("root1"), key("root3")},
                                   {"--expires-in", "10"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // rfind with position 0 tests for a prefix, which leaves out the date that changes with each
    // run.
    EXPECT_EQ(made.out.rfind("wrote trust-2.json and its signatures: 3 root keys, 2 to sign the next statement, valid until ", 0),
              0u);
    const result<trust_statement> two = parse_trust_statement(read_file(repo / "trust-2.json"));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->version, 2u);
    EXPECT_EQ(two->threshold, 2u);

    // The retired key may no longer sign the index; the named one may.
    const tool_result retired = index(built_in_private);
    EXPECT_EQ(retired.exit_status, 1);
    EXPECT_EQ(retired.err, "the key is not the index key of the newest trust statement, " +
                               (repo / "trust-2.json").string() + ": " + built_in_private.string() + "\n");
    ASSERT_EQ(index(key("index2")).exit_status, 0);
    const tool_result verified = verify();
    EXPECT_EQ(verified.exit_status, 0) << verified.err;

    // Statement 3 needs two of statement 2's roots, whatever it names itself.
    EXPECT_EQ(trust({"root3"}, "1", "index3", {key("root3")}).err,
              "the signing keys include 1 of the 2 root keys of statement 2 that statement 3 needs\n");
    // root3 counts twice, as one of statement 2's roots and as statement 3's own; root2 supplies
    // the second signature from statement 2. The built-in key is no longer needed.
    ASSERT_EQ(trust({"root3"}, "1", "index3", {key("root2"), key("root3")}).exit_status, 0);
    // Statement 3 replaces index2 as the index key, so the index is signed anew before verify
    // walks from the built-in key through both statements.
    ASSERT_EQ(index(key("index3")).exit_status, 0);
    EXPECT_EQ(verify().exit_status, 0);
}

TEST_F(RepoTrust, VerifyFollowsTheChainAsAnInstallerDoes) {
    ASSERT_EQ(trust({"root1"}, "1", "index2", {built_in_private, key("root1")}).exit_status, 0);
    ASSERT_EQ(index(key("index2")).exit_status, 0);
    ASSERT_EQ(verify().exit_status, 0);
    // Kept byte for byte, since signatures cover the exact text and each case below must start
    // from a valid pair.
    const std::string statement = read_file(repo / "trust-2.json");
    const std::string signatures = read_file(repo / "trust-2.json.sig");

    struct broken_case {
        const char* name;
        std::function<void()> change;
        std::string err;
    };
    const std::string file = (repo / "trust-2.json").string();
    // The first edit adds one space after the 13 characters of "threshold":1. The JSON still means
    // the same, yet the signature no longer matches, so 0 of 1 signatures count.
    const broken_case cases[] = {
        {"statement-edited",
         [&] { write_file(repo / "trust-2.json", std::string(statement).replace(statement.find("\"threshold\":1"), 13, "\"threshold\":1 ")); },
         "trust statement 2 is not signed by enough root keys of statement 1 (0 of 1): " + file + "\n"},
        {"signatures-missing", [&] { fs::remove(repo / "trust-2.json.sig"); },
         "cannot read " + (repo / "trust-2.json.sig").string() + "\n"},
        {"index-signed-by-the-retired-key",
         [&] {
             // With the statement out of the way the built-in key is the index key again, so the
             // tool agrees to sign; putting the statement back leaves an index signed by a retired
             // key.
             fs::remove(repo / "trust-2.json");
             ASSERT_EQ(index(built_in_private).exit_status, 0);
             write_file(repo / "trust-2.json", statement);
         },
         "index signature rejected\n"},
    };
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const tool_result r = verify();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
        // Only the statement and its signatures are restored. The last case also replaces the
        // index, which is why it is signed again after the loop.
        write_file(repo / "trust-2.json", statement);
        write_file(repo / "trust-2.json.sig", signatures);
    }

    // A newest statement past its end is a problem of its own.
    ASSERT_EQ(index(key("index2")).exit_status, 0);
    testing::process_options past;
    // The epoch is 2001-09-09T01:46:40Z, and one day of validity gives the end expected below.
    // Only this run sees the old clock; verify uses the real one.
    past.environment = {{"SOURCE_DATE_EPOCH", "1000000000"}};
    // root1 signs for statement 2 and root2 for statement 3 itself. The index key stays index2, so
    // the index remains valid and expiry is the only problem left to report.
    ASSERT_EQ(repo_testing::run_repo_tool({"trust", repo.string(), "--key", built_in_public.string(), "--root",
                                           pub("root2").string(), "--threshold", "1", "--index-key",
                                           pub("index2").string(), "--sign", key("root1").string(), "--sign",
                                           key("root2").string(), "--expires-in", "1"},
                                          past)
                  .exit_status,
              0);
    const tool_result expired = verify();
    EXPECT_EQ(expired.exit_status, 1);
    EXPECT_EQ(expired.err, "trust statement 3 expired on 2001-09-10T01:46:40Z; no new index is accepted until the "
                           "repository publishes a newer one: " + (repo / "trust-3.json").string() + "\n");
}

}  // namespace
}  // namespace tessary::install
