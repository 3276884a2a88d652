/*
 * Makes or loads Ed25519 keys through OpenSSL and builds trust statement documents and the
 * signature records over them. Both factories pass their raw key through owned, which rejects null
 * and attaches the deleter; the other methods only borrow the key. A test builds the document
 * first and then signs that exact string, because a byte changed afterwards, even the final
 * newline, makes the records invalid.
 */
#include "tests/support/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <stdexcept>

#include "index/trust_statement.hpp"

namespace tessary::install::testing {
namespace {

EVP_PKEY* as_key(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Takes over the caller's reference. A failed key generation and a file without a readable key
// both arrive here as null, so the factories need no check of their own. Copies of a test_key
// share one EVP_PKEY, freed with the last of them.
std::shared_ptr<void> owned(EVP_PKEY* key) {
    if (key == nullptr) throw std::runtime_error("no Ed25519 key");
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

void write_pem(const std::filesystem::path& file, bool private_half, EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const int written = private_half ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                     : PEM_write_bio_PUBKEY(bio.get(), key);
    // BIO_get_mem_data points this into the BIO's own buffer, so bio must outlive the write below.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (written != 1 || size <= 0) throw std::runtime_error("cannot encode a key");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data, size);
    // Closing flushes what is still buffered, so the check after it also sees a failure of that
    // last write.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    if (private_half) {
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

}  // namespace

test_key test_key::generate() {
    test_key made;
    made.key_ = owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return made;
}

test_key test_key::from_private_pem(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads from pem's bytes without copying them, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    test_key read;
    read.key_ = owned(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return read;
}

std::string test_key::raw_public() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(as_key(key_), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
        throw std::runtime_error("no raw public key");
    return raw;
}

std::string test_key::hex_public() const { return key_hex(raw_public()); }

std::string test_key::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // call.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, as_key(key_)) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("cannot sign");
    return signature;
}

void test_key::write_private_pem(const std::filesystem::path& file) const { write_pem(file, true, as_key(key_)); }
void test_key::write_public_pem(const std::filesystem::path& file) const { write_pem(file, false, as_key(key_)); }

std::string statement_document(std::uint64_t version, const std::vector<const test_key*>& roots,
                               std::uint64_t threshold, const test_key& index, std::string_view expires) {
    std::string keys;
    // Only the first key goes without a leading comma: two roots give "k1","k2".
    for (const test_key* root : roots) keys += (keys.empty() ? "\"" : ",\"") + root->hex_public() + "\"";
    return R"({"schema_version":1,"version":)" + std::to_string(version) + R"(,"root_keys":[)" + keys +
           R"(],"threshold":)" + std::to_string(threshold) + R"(,"index_key":")" + index.hex_public() +
           R"(","expires":")" + std::string(expires) + "\"}\n";
}

std::string statement_signatures(std::string_view document, const std::vector<const test_key*>& signers) {
    std::string records;
    // Each record is 32 bytes of raw public key and 64 of signature with nothing between, so two
    // signers give 192 bytes.
    for (const test_key* signer : signers) records += signer->raw_public() + signer->sign(document);
    return records;
}

}  // namespace tessary::install::testing
