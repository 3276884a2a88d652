/*
 * Checks how a signed index pair is loaded from a tree directory and how whole files are read.
 * Each fixture test starts from a newly signed archive and signature in a scratch directory, then
 * removes, damages or adds files and looks at what load_local_index returns. An index comes with
 * an empty error, a damaged pair gives a message and no index, and no index with an empty error
 * means that the tree has no local copy. The last test needs no signed pair and uses its own
 * directory.
 */
#include "index/local_index.hpp"

#include <gtest/gtest.h>

#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// One entry has no path and two share x-1.7z, so the lookups can show what happens to both.
const char* const index_json = R"({"schema_version":1,"variant":"shared","base_url":"",
  "archives":[{"path":"x-1.7z","name":"x"},{"name":"nameless-path"},{"path":"y-2.7z","name":"y"},
              {"path":"x-1.7z","name":"duplicate"}]})";

class local_index_test : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // signed pair.
    void SetUp() override { ASSERT_TRUE(make_signed_index(tree.path(), index_json)); }
    fs::path archive() const { return index_archive_path(tree.path()); }
    fs::path signature() const { return index_signature_path(tree.path()); }
    scratch_dir tree;
};

TEST_F(local_index_test, loads_the_verified_pair) {
    auto loaded = load_local_index(tree.path());
    ASSERT_TRUE(loaded.index.has_value()) << loaded.error;
    EXPECT_EQ(loaded.error, "");
    // Loading drops neither the duplicate nor the entry without a path.
    EXPECT_EQ(loaded.index->archives.size(), 4u);

    const repository_index& index = *loaded.index;
    const repository_entry* x = find_archive_by_path(index, "x-1.7z");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->name.str(), "x");  // the first of two equal paths
    ASSERT_NE(find_archive_by_path(index, "y-2.7z"), nullptr);
    EXPECT_EQ(find_archive_by_path(index, "y-2.7z")->name.str(), "y");
    // The match is exact: a different case or a mere prefix finds nothing.
    EXPECT_EQ(find_archive_by_path(index, "X-1.7z"), nullptr);
    EXPECT_EQ(find_archive_by_path(index, "x-1.7"), nullptr);
    // An empty path text matches an entry without a path.
    ASSERT_NE(find_archive_by_path(index, ""), nullptr);
    EXPECT_EQ(find_archive_by_path(index, "")->name.str(), "nameless-path");
}

TEST_F(local_index_test, presence_of_the_two_files_decides) {
    fs::remove(signature());
    auto only_archive = load_local_index(tree.path());
    EXPECT_FALSE(only_archive.index);
    EXPECT_EQ(only_archive.error, "index signature missing: " + signature().string());

    // Unless its temporary lies beside it: a pair an update never finished
    // is no local copy, not a damaged one.
    write_file(temporary_index_path(signature()), "torn");
    auto unfinished = load_local_index(tree.path());
    EXPECT_FALSE(unfinished.index);
    EXPECT_EQ(unfinished.error, "");
    // The leftover has to go, or the next case would not show a tree with no trace of a pair.
    fs::remove(temporary_index_path(signature()));

    fs::remove(archive());
    auto neither = load_local_index(tree.path());
    EXPECT_FALSE(neither.index);
    EXPECT_EQ(neither.error, "");

    // A directory in place of the archive counts as missing.
    write_file(signature(), std::string(64, 's'));
    // The archive was removed above, which frees its name for the directory. The signature's
    // content plays no part, since the missing archive is what gets reported.
    fs::create_directory(archive());
    auto only_signature = load_local_index(tree.path());
    EXPECT_FALSE(only_signature.index);
    EXPECT_EQ(only_signature.error, "index archive missing: " + archive().string());
}

TEST_F(local_index_test, opening_failures_come_back_as_messages) {
    std::string bytes = read_file(archive());
    // Flipping one bit keeps the length but changes the signed bytes. With no temporary file
    // beside the pair, the plain rejection is expected.
    bytes.back() ^= 1;
    write_file(archive(), bytes);
    EXPECT_EQ(load_local_index(tree.path()).error, "index signature rejected");

    // An empty archive is still present, so it is rejected and not taken for an absent copy.
    write_file(archive(), "");
    auto empty = load_local_index(tree.path());
    EXPECT_FALSE(empty.index);
    EXPECT_EQ(empty.error, "index signature rejected");
}

TEST_F(local_index_test, a_pair_left_mismatched_by_an_interrupted_update_says_to_run_update) {
    // An update that stopped between its renames: the new archive is in
    // place, its signature still waits under the temporary name.
    std::string bytes = read_file(archive());
    bytes.back() ^= 1;
    write_file(archive(), bytes);
    const std::string interrupted = "local index " + archive().string() +
                                    " is incomplete after an interrupted update; run 'tessary-install update'";
    // Either leftover alone is enough to change the message, so each is removed before the next is
    // tried.
    for (const fs::path& left : {temporary_index_path(signature()), temporary_index_path(archive())}) {
        SCOPED_TRACE(left.string());
        write_file(left, "new half of the pair");
        EXPECT_EQ(load_local_index(tree.path()).error, interrupted);
        fs::remove(left);
    }
    // A good pair loads whatever was left beside it.
    ASSERT_TRUE(make_signed_index(tree.path(), index_json));
    write_file(temporary_index_path(signature()), "stale");
    EXPECT_TRUE(load_local_index(tree.path()).index.has_value());
}

TEST(read_whole_file, reads_binary_bytes_or_names_the_path) {
    scratch_dir dir;
    // The explicit length keeps the bytes after the embedded zero; without it the string would be
    // just "a".
    const std::string bytes("a\0b\r\n\x1a\xff", 7);
    write_file(dir.path() / "f", bytes);
    std::string out, message;
    ASSERT_TRUE(read_whole_file(dir.path() / "f", out, message)) << message;
    EXPECT_EQ(out, bytes);

    write_file(dir.path() / "empty", "");
    // out still holds the seven bytes of the previous read, so this also shows that old content is
    // replaced.
    ASSERT_TRUE(read_whole_file(dir.path() / "empty", out, message));
    EXPECT_EQ(out, "");

    EXPECT_FALSE(read_whole_file(dir.path() / "missing", out, message));
    EXPECT_EQ(message, "cannot read " + (dir.path() / "missing").string());
    EXPECT_FALSE(read_whole_file(dir.path(), out, message));
    EXPECT_EQ(message, "cannot read " + dir.path().string());
}

}  // namespace
}  // namespace tessary::install
