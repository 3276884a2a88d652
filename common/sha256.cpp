/*
 * Computes SHA-256 through OpenSSL's EVP calls and gives it as lowercase hex. The hasher keeps its
 * first failure in error_, which turns later updates into no-ops, so a caller need check only what
 * finish returns. A file is fed through the same hasher block by block.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/file_system.hpp"
#include "common/path_text.hpp"

namespace tessary::install {

std::string hex_lower(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // High four bits first: the byte 0x3f becomes '3' then 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

sha256_hasher::sha256_hasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        error_ = "EVP_sha256 init failed";
}

sha256_hasher::~sha256_hasher() { EVP_MD_CTX_free(context_); }

void sha256_hasher::update(const void* bytes, std::size_t length) {
    if (error_ == nullptr && length != 0 && EVP_DigestUpdate(context_, bytes, length) != 1)
        error_ = "EVP_DigestUpdate failed";
}

result<std::string> sha256_hasher::finish() {
    if (error_ != nullptr) return fail(error_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the hasher's use: OpenSSL takes no more updates on a context until it is
    // initialised again.
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return fail("EVP_DigestFinal failed");
    return hex_lower(digest, length);
}

result<std::string> sha256_file(const std::filesystem::path& path) {
    sha256_hasher hasher;
    const auto add = [&](const char* bytes, std::size_t size) { hasher.update(bytes, size); };
    // A true return means the read failed; the partial digest is then dropped.
    if (read_in_blocks(path, add)) return fail("cannot read " + path_text(path));
    return hasher.finish();
}

}  // namespace tessary::install
