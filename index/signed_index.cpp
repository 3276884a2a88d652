#include "index/signed_index.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "sevenz/archive_reader.hpp"
#include "common/index_key.hpp"
#include "maplume/parse.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

constexpr std::size_t signature_size = 64;

struct bio_freer {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct key_freer {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct verify_context_freer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// `index_key` empty: the built-in key.

status verify_with_key(std::string_view archive, std::string_view signature, std::string_view index_key) {

    std::unique_ptr<EVP_PKEY, key_freer> key;
    if (index_key.empty()) {
        const std::string_view pem = index_public_key_pem();
        std::unique_ptr<BIO, bio_freer> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!source) return fail("index public key: out of memory");
        key.reset(PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr));
    } else {
        key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(index_key.data()),
                                              index_key.size()));
    }
    if (!key) return fail("index public key is invalid");

    std::unique_ptr<EVP_MD_CTX, verify_context_freer> context(EVP_MD_CTX_new());
    if (!context) return fail("index signature: out of memory");
    // Ed25519 signs the whole message itself, so no digest is named.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("index signature: verify init failed");
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    if (verified != 1) return fail("index signature rejected");
    return {};
}

}  // namespace

status verify_index_signature(std::string_view archive, std::string_view signature, const index_keys& keys) {
    if (signature.size() != signature_size) return fail("index signature has wrong size");
    if (keys.empty()) return verify_with_key(archive, signature, {});
    status verified;
    for (const std::string& key : keys) {
        verified = verify_with_key(archive, signature, key);
        if (verified) break;
    }
    return verified;
}

result<repository_index> open_signed_index(std::string_view archive, std::string_view signature,
                                           const index_keys& keys) {
    if (status verified = verify_index_signature(archive, signature, keys); !verified)
        return fail(verified.error());

    auto json = read_entry_from_memory(archive.data(), archive.size(), index_json_name, index_archive_name);
    if (!json) {
        if (json.error().empty()) return fail("cannot extract index.json from index.7z");
        return fail(json.error());
    }

    repository_index index;
    if (!maplume::parse(std::move(*json), index)) return fail("index.7z does not contain valid index.json");

    const std::string_view base_url = index.base_url.str();
    if (!base_url.empty() && base_url.back() != '/') return fail("index base_url must end with /");
    return index;
}

}  // namespace tessary::install
