/*
 * Parses trust statements and decides whether one may follow another. verify_next_statement is the
 * main path: it parses the document, requires the next version number, splits the signature
 * records and counts valid signers twice, by the current root keys and by the new ones. Signatures
 * are checked over the document exactly as received, which the parsed statement carries along.
 * Expiry is left to check_statement_current, so an expired statement can still serve as a step
 * towards a newer one.
 */
#include "index/trust_statement.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "index/index_dates.hpp"
#include "maplume/define_record.hpp"
#include "maplume/number.hpp"
#include "maplume/parse.hpp"

namespace tessary::install {

constexpr maplume::field_info trust_document_fields[] = {
    MAPLUME_FIELD(trust_document, schema_version), MAPLUME_FIELD(trust_document, version),
    MAPLUME_FIELD(trust_document, root_keys),      MAPLUME_FIELD(trust_document, threshold),
    MAPLUME_FIELD(trust_document, index_key),      MAPLUME_FIELD(trust_document, expires),
};
MAPLUME_RECORD(trust_document, trust_document_fields)

namespace {

constexpr std::size_t raw_key_size = 32;
// Signature records are cut by these two sizes: 32 key bytes, then 64 signature bytes.
constexpr std::size_t raw_signature_size = 64;

struct key_freer {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct verify_context_freer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// A malformed key, a failed allocation and a wrong signature all give false, so callers can't tell
// them apart.
bool ed25519_signature_valid(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, key_freer> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, verify_context_freer> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
    // digest here.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because OpenSSL may return a negative value for an error, which would count
    // as true.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

namespace {

// The kind is checked first, so a number in quotes, such as "2", is refused.
std::optional<std::uint64_t> whole_number(const maplume::value_t& value) {
    if (value.kind != maplume::value_kind::integer) return std::nullopt;
    return maplume::to_uint64(value.text);
}

std::optional<std::string> key_of(const maplume::value_t& value) {
    if (value.kind != maplume::value_kind::string) return std::nullopt;
    std::string raw = raw_key(value.text);
    if (raw.empty()) return std::nullopt;
    return raw;
}

}  // namespace

// Version 2 gives trust-2.json, and its signatures trust-2.json.sig.
std::string trust_statement_name(std::uint64_t version) { return "trust-" + std::to_string(version) + ".json"; }
std::string trust_signatures_name(std::uint64_t version) { return trust_statement_name(version) + ".sig"; }

std::string key_hex(std::string_view raw) {
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : raw) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside `digits`.
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

// The inverse of key_hex. Upper-case digits are refused, so a key has just one spelling. Empty
// means failure, which can't be confused with a result of 32 bytes.
std::string raw_key(std::string_view hex) {
    if (hex.size() != 2 * raw_key_size) return {};
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        // For "a7": 10 * 16 + 7 = 167, the byte 0xa7.
        raw += static_cast<char>(high * 16 + low);
    }
    return raw;
}

trust_statement first_statement(std::string raw) {
    trust_statement statement;
    // One key serves as both root and index key. It is copied here before the next line moves it
    // away.
    statement.root_keys = {raw};
    statement.index_key = std::move(raw);
    return statement;
}

result<trust_statement> parse_trust_statement(std::string document) {
    // The parser gets a copy to consume; the original must survive byte for byte, since the
    // signatures cover it.
    std::string text = document;
    trust_document parsed;
    if (!maplume::parse(std::move(text), parsed)) return fail("not a trust statement document");
    // An absent optional also differs from 1, so a missing or non-integer value is refused here
    // too.
    if (whole_number(parsed.schema_version) != 1u) return fail("schema_version is not 1");
    trust_statement statement;
    const std::optional<std::uint64_t> version = whole_number(parsed.version);
    // Version 1 belongs to the built-in statement, so no document may claim it.
    if (!version || *version < 2) return fail("version is not a number from 2");
    statement.version = *version;
    if (parsed.root_keys.empty()) return fail("root_keys is empty");
    for (const maplume::value_t& value : parsed.root_keys) {
        std::optional<std::string> key = key_of(value);
        if (!key) return fail("a root key is not 64 lower-case hex digits");
        // count_signed_by counts a key once, so a key listed twice could pass the threshold check
        // below and still never supply two signers.
        if (std::find(statement.root_keys.begin(), statement.root_keys.end(), *key) != statement.root_keys.end())
            return fail("root key " + std::string(value.text) + " is named twice");
        statement.root_keys.push_back(std::move(*key));
    }
    const std::optional<std::uint64_t> threshold = whole_number(parsed.threshold);
    // Needs the full key list. A threshold of 0 would be met with no signatures, and 4 with three
    // keys could never be met.
    if (!threshold || *threshold == 0 || *threshold > statement.root_keys.size())
        return fail("threshold is not a number from 1 to the number of root keys");
    statement.threshold = *threshold;
    std::optional<std::string> index_key = key_of(parsed.index_key);
    if (!index_key) return fail("index_key is not 64 lower-case hex digits");
    statement.index_key = std::move(*index_key);
    // The fixed layout is what lets check_statement_current compare times as plain text.
    if (parsed.expires.kind != maplume::value_kind::string || !is_utc_time_text(parsed.expires.text))
        return fail("expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    statement.expires = std::string(parsed.expires.text);
    statement.document = std::move(document);
    return statement;
}

result<std::vector<statement_signature>> parse_statement_signatures(std::string_view bytes) {
    // Rejects an empty list, a trailing partial record and too many records. The cap also bounds
    // how many signature checks a document can cause.
    if (bytes.empty() || bytes.size() % statement_signature_record_size != 0 ||
        bytes.size() / statement_signature_record_size > max_statement_signatures)
        return fail("not a list of key and signature records");
    std::vector<statement_signature> signatures;
    for (std::size_t at = 0; at < bytes.size(); at += statement_signature_record_size) {
        signatures.push_back({std::string(bytes.substr(at, raw_key_size)),
                              std::string(bytes.substr(at + raw_key_size, raw_signature_size))});
    }
    return signatures;
}

std::string format_statement_signatures(const std::vector<statement_signature>& signatures) {
    std::string bytes;
    // No separators or lengths are written, so the result reads back only if each key has 32 bytes
    // and each signature 64.
    for (const statement_signature& s : signatures) bytes += s.key + s.signature;
    return bytes;
}

std::size_t count_signed_by(const std::vector<std::string>& keys, std::string_view document,
                            const std::vector<statement_signature>& signatures) {
    // Each key counts once, however many of its signatures are there.
    std::set<std::string> signers;
    for (const statement_signature& s : signatures) {
        // The cheap tests come before the signature check. A bad signature does not use up its
        // key: with A bad, A good and an unlisted B, the count is 1.
        if (signers.count(s.key) || std::find(keys.begin(), keys.end(), s.key) == keys.end()) continue;
        if (ed25519_signature_valid(s.key, s.signature, document)) signers.insert(s.key);
    }
    return signers.size();
}

result<trust_statement> verify_next_statement(const trust_statement& current, std::string document,
                                              std::string_view signatures, std::string_view source) {
    // Exactly one step is accepted: after statement 3 only 4 will do, so each change of root keys
    // is approved by the keys just before it.
    const std::uint64_t wanted = current.version + 1;
    const std::string name = "trust statement " + std::to_string(wanted);
    const auto refused = [&](const std::string& why) { return fail(name + " " + why + ": " + std::string(source)); };
    result<trust_statement> next = parse_trust_statement(std::move(document));
    if (!next) return refused("is invalid (" + next.error() + ")");
    // A statement served in place of a later one: never go back.
    if (next->version != wanted) return refused("is refused: it is version " + std::to_string(next->version));
    const result<std::vector<statement_signature>> signed_with = parse_statement_signatures(signatures);
    if (!signed_with) return refused("has invalid signatures (" + signed_with.error() + ")");
    // The outgoing keys approve the change. If the current statement needs 2 of A, B, C and the
    // next needs 2 of B, C, D, signatures by B and C satisfy both counts.
    const std::size_t by_previous = count_signed_by(current.root_keys, next->document, *signed_with);
    if (by_previous < current.threshold) {
        return refused("is not signed by enough root keys of statement " + std::to_string(current.version) + " (" +
                       std::to_string(by_previous) + " of " + std::to_string(current.threshold) + ")");
    }
    // Shows that enough holders of the new root keys can sign; otherwise the statement after this
    // one might never gather its signatures.
    const std::size_t by_own = count_signed_by(next->root_keys, next->document, *signed_with);
    if (by_own < next->threshold) {
        return refused("is not signed by enough of its own root keys (" + std::to_string(by_own) + " of " +
                       std::to_string(next->threshold) + ")");
    }
    return next;
}

status check_statement_current(const trust_statement& statement, std::chrono::system_clock::time_point now,
                               std::string_view source) {
    // No expiry, as in first_statement, means no limit. Year-first fixed-width text sorts in time
    // order, and the final second still counts: expiry at 10:00:00 is current at 10:00:00 and past
    // at 10:00:01.
    if (statement.expires.empty() || statement.expires >= utc_time_text(now)) return {};
    return fail("trust statement " + std::to_string(statement.version) + " expired on " + statement.expires +
                "; no new index is accepted until the repository publishes a newer one: " + std::string(source));
}

}  // namespace tessary::install
