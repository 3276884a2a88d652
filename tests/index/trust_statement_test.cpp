// Which statements may follow which: the thresholds of the outgoing and the
// incoming root keys, versions that only go forward, and what a tree keeps.
#include "index/tree_trust.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/sevenzip_fixture.hpp"
#include "tests/support/test_keys.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using testing::statement_document;
using testing::statement_signatures;
using testing::test_key;

const test_key built_in_key = test_key::from_private_pem(fixture7z::test_private_key());
// These keys differ on each run, so documents, signatures and any message that names a key are
// built from them at run time.
const test_key a = test_key::generate();
const test_key b = test_key::generate();
const test_key c = test_key::generate();
const test_key index2 = test_key::generate();

// Without any file, the chain starts from a statement whose one key is both root key and index
// key. Its threshold is 1, and its empty expiry means that it has no end.
TEST(trust_statement, the_built_in_key_is_statement_one) {
    const result<trust_statement> first = built_in_statement();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->version, 1u);
    EXPECT_EQ(first->root_keys, std::vector<std::string>{built_in_key.raw_public()});
    EXPECT_EQ(first->threshold, 1u);
    EXPECT_EQ(first->index_key, built_in_key.raw_public());
    EXPECT_EQ(first->expires, "");
}

TEST(trust_statement, a_statement_counts_only_with_both_thresholds_met) {
    const trust_statement one = *built_in_statement();
    // Statement 2 hands the roots to a and b, two of which must sign what follows.
    const std::string two_document = statement_document(2, {&a, &b}, 2, index2);
    // The signers cover both sides: built_in_key meets statement 1's threshold of 1, while a and b
    // meet the new statement's own threshold of 2.
    const result<trust_statement> two =
        verify_next_statement(one, two_document, statement_signatures(two_document, {&built_in_key, &a, &b}), "src");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->version, 2u);
    EXPECT_EQ(two->index_key, index2.raw_public());
    EXPECT_EQ(two->document, two_document);

    // b is a root key in both statement 2 and statement 3, so its one signature counts on both
    // sides. Signed by a and b, this document reaches 2 of 2 outgoing and 1 of 1 incoming.
    const std::string three_document = statement_document(3, {&b, &c}, 1, index2);
    struct link_case {
        const char* name;
        const trust_statement* current;
        std::string document;
        std::vector<const test_key*> signers;
        std::string expected;  // empty: accepted
    };
    // Each refused row breaks one rule. With b and c, only b is a root of statement 2, giving 1 of
    // 2; a signing twice also counts as 1. In the two version rows the signers would meet both
    // thresholds, so the version alone causes the refusal. Messages open with the expected number,
    // the current version plus one, and not with the number in the document.
    const link_case cases[] = {
        {"two-of-two-then-one-of-its-own", &*two, three_document, {&a, &b}, ""},
        {"one-of-two-outgoing", &*two, three_document, {&b, &c},
         "trust statement 3 is not signed by enough root keys of statement 2 (1 of 2): src"},
        {"the-same-key-twice-counts-once", &*two, three_document, {&a, &a, &c},
         "trust statement 3 is not signed by enough root keys of statement 2 (1 of 2): src"},
        {"incoming-threshold-unmet", &one, two_document, {&built_in_key, &a},
         "trust statement 2 is not signed by enough of its own root keys (1 of 2): src"},
        {"an-index-key-is-no-root-key", &one, two_document, {&index2, &a, &b},
         "trust statement 2 is not signed by enough root keys of statement 1 (0 of 1): src"},
        {"an-older-statement-in-place-of-the-next", &*two, two_document, {&a, &b},
         "trust statement 3 is refused: it is version 2: src"},
        {"a-version-skipped", &one, three_document, {&built_in_key, &b},
         "trust statement 2 is refused: it is version 3: src"},
        {"threshold-above-the-keys", &one, statement_document(2, {&a}, 2, index2), {&built_in_key, &a},
         "trust statement 2 is invalid (threshold is not a number from 1 to the number of root keys): src"},
        {"a-root-key-named-twice", &one, statement_document(2, {&a, &a}, 1, index2), {&built_in_key, &a},
         "trust statement 2 is invalid (root key " + a.hex_public() + " is named twice): src"},
        {"unknown-member", &one, R"({"schema_version":1,"version":2,"extra":1})", {&built_in_key},
         "trust statement 2 is invalid (not a trust statement document): src"},
        {"bad-expiry", &one, statement_document(2, {&a}, 1, index2, "2030-01-01"), {&built_in_key, &a},
         "trust statement 2 is invalid (expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ): src"},
    };
    for (const link_case& link : cases) {
        SCOPED_TRACE(link.name);
        // The signatures are made over the very document being checked, so a refusal comes from
        // who signed or from what the document says, not from a signature that fails to match.
        const result<trust_statement> next = verify_next_statement(
            *link.current, link.document, statement_signatures(link.document, link.signers), "src");
        if (link.expected.empty()) {
            EXPECT_TRUE(next) << next.error();
        } else {
            // Stops the test before error() is read from a result that holds a statement.
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), link.expected);
        }
    }

    // A signature over other bytes, or a file that is no list of records.
    const std::string other = statement_signatures(two_document + " ", {&built_in_key, &a, &b});
    // The extra space changes the signed bytes, so none of the three signatures counts. Both
    // thresholds are then unmet, and the outgoing one is the one reported.
    EXPECT_EQ(verify_next_statement(one, two_document, other, "src").error(),
              "trust statement 2 is not signed by enough root keys of statement 1 (0 of 1): src");
    // Dropping the first character breaks the list itself, which is reported as invalid signatures
    // and not as a count of zero.
    const std::string cut = statement_signatures(two_document, {&built_in_key}).substr(1);
    EXPECT_EQ(verify_next_statement(one, two_document, cut, "src").error(),
              "trust statement 2 has invalid signatures (not a list of key and signature records): src");
}

TEST(trust_statement, past_its_end_a_statement_accepts_no_index) {
    // Exactly the moment at which the statement below expires.
    const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours(12);
    trust_statement statement = *parse_trust_statement(statement_document(4, {&a}, 1, index2, "2026-06-15T12:00:00Z"));
    // The end is inclusive: a statement still holds at the second it names and is refused one
    // second later.
    EXPECT_TRUE(check_statement_current(statement, noon, "src"));
    EXPECT_EQ(check_statement_current(statement, noon + std::chrono::seconds(1), "src").error(),
              "trust statement 4 expired on 2026-06-15T12:00:00Z; no new index is accepted until the repository "
              "publishes a newer one: src");
    // An empty expiry never runs out, even a century on.
    EXPECT_TRUE(check_statement_current(*built_in_statement(), noon + std::chrono::years(100), "src"));
}

TEST(trust_statement, a_tree_keeps_the_newest_statement_and_its_index_keys) {
    testing::scratch_dir dir;
    // The test never creates this directory, so reading must cope with its absence and keeping
    // must be able to write there.
    const std::filesystem::path tree = dir.path() / "shared";
    EXPECT_EQ(read_kept_statement(tree)->version, 1u) << "nothing kept: the built-in statement";
    EXPECT_TRUE(read_local_index_keys(tree).empty());

    const trust_statement two = *parse_trust_statement(statement_document(2, {&a}, 1, index2));
    ASSERT_TRUE(keep_statement(tree, two));
    const result<trust_statement> kept = read_kept_statement(tree);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->version, 2u);
    // The text is kept byte for byte, which matters because signatures cover the exact document.
    EXPECT_EQ(kept->document, two.document);

    // The built-in key alone is what no file says; anything else is written.
    ASSERT_TRUE(keep_local_index_keys(tree, {built_in_key.raw_public()}));
    EXPECT_FALSE(std::filesystem::exists(local_index_keys_path(tree)));
    // Two keys are more than the built-in default, so a file is written, and reading it gives them
    // back in the same order.
    ASSERT_TRUE(keep_local_index_keys(tree, {index2.raw_public(), built_in_key.raw_public()}));
    EXPECT_EQ(read_local_index_keys(tree), (std::vector<std::string>{index2.raw_public(), built_in_key.raw_public()}));

    // A damaged statement file is an error, not a return to statement 1. Falling back would forget
    // the version already reached and let an older statement follow again.
    fixture7z::write_file(trusted_statement_path(tree), "{");
    EXPECT_EQ(read_kept_statement(tree).error(), "invalid trust statement " + path_text(trusted_statement_path(tree)));
    fixture7z::write_file(local_index_keys_path(tree), "not a key\n");
    // A damaged key file must not read as an empty list, because that is also what a tree without
    // the file gives, where the built-in key applies. The one-byte entry keeps the list non-empty
    // while matching no real key.
    EXPECT_EQ(read_local_index_keys(tree).size(), 1u);
    EXPECT_EQ(read_local_index_keys(tree)[0].size(), 1u) << "a key that verifies nothing";
}

}  // namespace
}  // namespace tessary::install
