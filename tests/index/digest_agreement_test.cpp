/*
 * Builds one catalogue whose archives get digests from their own index entries, from the alldeps
 * lists of three roots, or from both, and turns it into a digest table. One path is then looked up
 * for each way the two sources can relate. Agreement yields a size and sha256, a clash yields a
 * message, and a path known to neither source passes with size 0 and no digest.
 */
#include "index/digest_agreement.hpp"

#include <gtest/gtest.h>

#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

using testing::catalog_builder;

TEST(package_meta_digests, check_follows_index_and_alldeps_agreement) {
    catalog_builder c;
    c.add("only-index.7z").size("10").sha256("i1");
    c.add("both.7z").size("20").sha256("d2");
    c.add("index-disagrees.7z").sha256("i3");
    c.add("no-index-digest.7z").size("40");
    c.add("root-1.7z")
        .alldep("both.7z", "0", "d2")
        .alldep("index-disagrees.7z", "30", "d3")
        .alldep("no-index-digest.7z", "0", "d4")
        .alldep("conflict.7z", "1", "x")
        .alldep("alldeps-only.7z", "50", "d5")
        .alldep("", "1", "ignored");
    // The digest y clashes with root-1's x, and the later x from root-3 must not settle it. The
    // size 99 for both.7z matters less than the index's 20, which is the one reported.
    c.add("root-2.7z").alldep("conflict.7z", "1", "y").alldep("both.7z", "99", "d2");
    c.add("root-3.7z").alldep("conflict.7z", "1", "x");
    const digest_table table = build_digest_table(c.index.archives);
    EXPECT_FALSE(table.contains(""));

    struct expectation {
        const char* path;
        bool ok;
        std::uint64_t size;
        const char* sha256;
        const char* error;
    };
    const expectation cases[] = {
        {"only-index.7z", true, 10, "i1", ""},
        {"both.7z", true, 20, "d2", ""},  // alldeps size 0 falls back to the index size
        {"index-disagrees.7z", false, 0, "", "index sha256 and meta-alldeps sha256 disagree for index-disagrees.7z"},
        {"no-index-digest.7z", true, 40, "d4", ""},
        {"conflict.7z", false, 0, "", "meta-alldeps sha256 disagree for conflict.7z"},
        {"alldeps-only.7z", true, 50, "d5", ""},
        {"unknown.7z", true, 0, "", ""},
    };
    for (const expectation& e : cases) {
        // Starting from 77 and "stale" shows that both outputs are overwritten, even when the
        // check refuses or knows nothing.
        std::uint64_t size = 77;
        std::string sha = "stale";
        std::string error;
        EXPECT_EQ(check_archive_digests(table, e.path, size, sha, error), e.ok) << e.path;
        EXPECT_EQ(size, e.size) << e.path;
        EXPECT_EQ(sha, e.sha256) << e.path;
        EXPECT_EQ(error, e.error) << e.path;
    }
}

}  // namespace
}  // namespace tessary::install
