/*
 * Hashes files of chosen sizes and compares the result with fixed digests and with the openssl
 * command, which must be installed for the test to pass. Unreadable paths and the hex formatting
 * are checked separately.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

TEST(sha256_file, matches_known_digests_across_block_boundaries) {
    scratch_dir dir;
    const struct {
        const char* label;
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // One full read buffer, then an empty read at end of file.
        {"one_block", std::string(65536, 'a'), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
        {"block_plus_one", std::string(65537, 'a'), nullptr},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.label;
        write_file(file, c.bytes);
        auto digest = sha256_file(file);
        ASSERT_TRUE(digest.ok()) << c.label << ": " << digest.error();
        // SHA-256 gives 32 bytes, written as two hex digits each.
        EXPECT_EQ(digest->size(), 64u);
        // The row of 65,537 bytes has no fixed digest and relies on openssl alone. It leaves a
        // single byte for after the first full buffer.
        if (c.digest) {
            EXPECT_EQ(*digest, c.digest) << c.label;
        }
        // The openssl tool is the independent reference for every case.
        ASSERT_TRUE(run_quiet("openssl dgst -sha256 -r -out " + shell_quote((dir.path() / "ref").string()) + " " +
                              shell_quote(file.string())));
        // With -r the output line starts with the digest and the file name follows, so the first
        // 64 characters are the part to compare.
        EXPECT_EQ(read_file(dir.path() / "ref").substr(0, 64), *digest) << c.label;
    }
}

TEST(sha256_file, unreadable_paths_are_named) {
    scratch_dir dir;
    // A directory and a missing file must give the same message with the full path in it.
    for (const fs::path& path : {dir.path(), dir.path() / "missing.bin"}) {
        auto digest = sha256_file(path);
        ASSERT_FALSE(digest.ok()) << path;
        EXPECT_EQ(digest.error(), "cannot read " + path.string());
    }
}

TEST(hex_lower, two_lowercase_digits_per_byte) {
    // Bytes below 0x10 must keep their leading zero: 0x0f becomes "0f", not "f".
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(hex_lower(bytes, 0), "");
}

}  // namespace
}  // namespace tessary::install
