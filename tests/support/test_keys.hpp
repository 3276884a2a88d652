#pragma once
// Ed25519 keys made at test time, and the trust statements and signatures
// the tests publish with them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::install::testing {

class test_key {
public:
    static test_key generate();
    // The key of a PEM private key file (the test build's index key, say).
    static test_key from_private_pem(const std::filesystem::path& file);

    std::string raw_public() const;
    std::string hex_public() const;
    std::string sign(std::string_view message) const;
    // PEM files, as tessary-repo reads them (the private one with mode 0600).
    void write_private_pem(const std::filesystem::path& file) const;
    void write_public_pem(const std::filesystem::path& file) const;

private:
    std::shared_ptr<void> key_;  // an EVP_PKEY
};

// A statement document; `expires` in the UTC form.
std::string statement_document(std::uint64_t version, const std::vector<const test_key*>& roots,
                               std::uint64_t threshold, const test_key& index,
                               std::string_view expires = "2099-01-01T00:00:00Z");
// The signatures file of `document`, one record per signer.
std::string statement_signatures(std::string_view document, const std::vector<const test_key*>& signers);

}  // namespace tessary::install::testing
