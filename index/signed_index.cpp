/*
 * Turns the raw bytes of an index archive and its signature into a parsed repository_index, or
 * into the message of the first step that failed. open_signed_index passes the archive to
 * verify_index_signature before the 7z reader or the JSON parser touches it. Those two then work
 * on the very bytes that were verified, so nothing can change in between.
 */
#include "index/signed_index.hpp"

#include <string>

#include "sevenz/archive_reader.hpp"
#include "index/tree_trust.hpp"
#include "maplume/parse.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

constexpr std::size_t signature_size = 64;
constexpr std::size_t raw_index_key_size = 32;

}  // namespace

status verify_index_signature(std::string_view archive, std::string_view signature, const index_keys& keys) {
    if (signature.size() != signature_size) return fail("index signature has wrong size");
    // The built-in key joins only an empty list: a caller that names keys gets no fallback to it.
    index_keys candidates = keys;
    if (candidates.empty()) {
        const result<trust_statement> built_in = built_in_statement();
        if (!built_in) return fail(built_in.error());
        candidates.push_back(built_in->index_key);
    }
    status verified;
    for (const std::string& key : candidates) {
        // A key of another length, such as the "?" of read_local_index_keys, fails here but does
        // not stop later keys from being tried.
        if (key.size() != raw_index_key_size) {
            verified = fail("index public key is invalid");
        } else if (ed25519_signature_valid(key, signature, archive)) {
            return {};
        } else {
            verified = fail("index signature rejected");
        }
    }
    return verified;
}

result<repository_index> open_signed_index(std::string_view archive, std::string_view signature,
                                           const index_keys& keys) {
    if (status verified = verify_index_signature(archive, signature, keys); !verified)
        return fail(verified.error());

    auto json = read_entry_from_memory(archive.data(), archive.size(), index_json_name, index_archive_name);
    if (!json) {
        // An empty reader message would give the user no reason, so a fixed one replaces it.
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
