/*
 * Runs one table of files and digests against cached_copy_good, asking each row twice, once for
 * each answer to a missing digest. The two answers may differ only where the digest is empty and
 * the file exists.
 */
#include "tree/cached_copy.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.hpp"

namespace tessary::install {
namespace {

using testing::scratch_dir;

// The digest that must match a file holding "abc". The second constant is the same digest in
// capitals and must be refused, as the comparison is case-sensitive.
constexpr const char* abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* abc_sha_upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(cached_copy_good, digest_must_match_exactly_and_an_empty_one_answers_as_asked) {
    scratch_dir dir;
    const auto file = dir.path() / "a.7z";
    const auto missing = dir.path() / "missing.7z";
    testing::write_bytes(file, "abc");
    // A path that exists but is not a file has to give a plain false.
    std::filesystem::create_directory(dir.path() / "dir.7z");

    struct row {
        std::filesystem::path file;
        const char* sha256;
        bool reuse;        // answer with without_digest::reuse
        bool fetch_again;  // answer with without_digest::fetch_again
    };
    const row rows[] = {
        {file, abc_sha, true, true},
        {file, abc_sha_upper, false, false},
        {file, "", true, false},
        {missing, abc_sha, false, false},
        {missing, "", false, false},
        {dir.path() / "dir.7z", abc_sha, false, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cached_copy_good(r.file, r.sha256, without_digest::reuse), r.reuse) << r.file << " " << r.sha256;
        EXPECT_EQ(cached_copy_good(r.file, r.sha256, without_digest::fetch_again), r.fetch_again)
            << r.file << " " << r.sha256;
    }
}

}  // namespace
}  // namespace tessary::install
