/*
 * Signs small 7z archives with a test key and checks which of them open_signed_index turns into an
 * index, and with what message it refuses the others. signed_pair writes archive and signature to
 * the scratch directory and returns their bytes, so a test can alter them in memory. Tests for
 * faults behind the signature check must sign the faulty content itself, or only the signature
 * error would appear.
 */
#include "index/signed_index.hpp"

#include <gtest/gtest.h>

#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// Only the index structure matters for opening: a digest of "00" goes through.
const char* const valid_json = R"({"schema_version":1,"variant":"shared","base_url":"https://example.invalid/pkgs/",
  "archives":[{"path":"a-1.0-1.7z","name":"a","version":"1.0","revision":1,"size":10,"sha256":"00"}]})";

class signed_index_test : public ::testing::Test {
protected:
    // The archive and signature bytes of a pair signed with the test key.
    std::pair<std::string, std::string> signed_pair(std::string_view json) {
        // EXPECT, because ASSERT can only be used in functions that return void. Another call
        // overwrites both files, but the strings already returned are copies.
        EXPECT_TRUE(make_signed_index(dir.path(), json));
        return {read_file(dir.path() / "index.7z"), read_file(dir.path() / "index.7z.sig")};
    }
    scratch_dir dir;
};

TEST_F(signed_index_test, opens_a_correctly_signed_index) {
    auto [archive, signature] = signed_pair(valid_json);
    ASSERT_EQ(signature.size(), 64u);
    auto index = open_signed_index(archive, signature);
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index->variant.str(), "shared");
    ASSERT_EQ(index->archives.size(), 1u);
    EXPECT_EQ(index->archives[0].path.str(), "a-1.0-1.7z");
}

TEST_F(signed_index_test, refuses_tampered_or_malformed_signatures) {
    auto [archive, signature] = signed_pair(valid_json);

    std::string flipped = archive;
    // One changed bit in the middle of the archive is enough, with the signature left as it was.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(open_signed_index(flipped, signature).error(), "index signature rejected");

    std::string bad_signature = signature;
    bad_signature[0] ^= 0x80;
    EXPECT_EQ(verify_index_signature(archive, bad_signature).error(), "index signature rejected");

    // The neighbours of the valid length 64, and nothing at all. They get a message of their own,
    // unlike a 64-byte signature that does not match.
    for (std::size_t size : {0u, 63u, 65u}) {
        std::string resized = signature;
        resized.resize(size, '\0');
        EXPECT_EQ(open_signed_index(archive, resized).error(), "index signature has wrong size") << size;
    }

    // A pair signed with some other key.
    ASSERT_TRUE(run_quiet("openssl genpkey -algorithm ed25519 -out " + shell_quote((dir.path() / "other.pem").string())));
    // The result is well formed and signs the right archive, so only the key can be the reason for
    // the refusal.
    ASSERT_TRUE(sign_file(dir.path() / "index.7z", dir.path() / "other.sig", dir.path() / "other.pem"));
    EXPECT_EQ(verify_index_signature(archive, read_file(dir.path() / "other.sig")).error(), "index signature rejected");
}

TEST_F(signed_index_test, reports_what_is_wrong_inside_a_signed_archive) {
    // Signed archive without index.json.
    ASSERT_TRUE(make_7z_from_files(dir.path() / "index.7z", {{"other.json", "{}"}}));
    // Signing has to follow the rewriting of index.7z, since the signature covers its bytes.
    ASSERT_TRUE(sign_file(dir.path() / "index.7z", dir.path() / "index.7z.sig", test_private_key()));
    EXPECT_EQ(open_signed_index(read_file(dir.path() / "index.7z"), read_file(dir.path() / "index.7z.sig")).error(),
              "entry not found in archive: index.json");

    // Signed bytes that are no archive at all.
    write_file(dir.path() / "junk", "not a 7z archive");
    // With a valid signature over the junk, the error comes from opening the archive.
    ASSERT_TRUE(sign_file(dir.path() / "junk", dir.path() / "junk.sig", test_private_key()));
    EXPECT_EQ(open_signed_index(read_file(dir.path() / "junk"), read_file(dir.path() / "junk.sig")).error(),
              "SzArEx_Open failed, code=17");

    // Cut-off text, no JSON and valid JSON with the wrong root all give the same message.
    for (const char* json : {"{\"schema_version\":1,", "not json", "[1,2]"}) {
        auto [archive, signature] = signed_pair(json);
        EXPECT_EQ(open_signed_index(archive, signature).error(), "index.7z does not contain valid index.json")
            << json;
    }
}

TEST_F(signed_index_test, base_url_must_end_with_a_slash_when_given) {
    const struct {
        const char* json;
        bool opens;
    } cases[] = {
        {R"({"schema_version":1,"variant":"shared","base_url":"https://h/pkgs","archives":[]})", false},
        {R"({"schema_version":1,"variant":"shared","base_url":"https://h/pkgs/","archives":[]})", true},
        {R"({"schema_version":1,"variant":"shared","base_url":"","archives":[]})", true},
        {R"({"schema_version":1,"variant":"shared","archives":[]})", true},
    };
    // A missing and an empty base_url both open: the slash is required only when there is text to
    // end with it.
    for (const auto& c : cases) {
        auto [archive, signature] = signed_pair(c.json);
        auto index = open_signed_index(archive, signature);
        EXPECT_EQ(index.ok(), c.opens) << c.json;
        if (!c.opens) {
            EXPECT_EQ(index.error(), "index base_url must end with /") << c.json;
        }
    }
}

}  // namespace
}  // namespace tessary::install
