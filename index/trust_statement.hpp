#pragma once
// Trust statements: which keys a repository's index is signed with, and who
// may change that. Statement N names root keys and how many of them must sign
// statement N+1 (the threshold), the key that signs the index, and until when
// it holds. Statement N+1 counts only when the threshold of statement N's
// root keys and the threshold of its own root keys have signed it, so a leaked
// index key is replaced by one new statement and fewer root keys than the
// threshold can change nothing. The key built into the installer is
// statement 1: root and index key at once, threshold 1, no end.
//
// In a repository, beside index.7z: trust-N.json, the statement (JSON, read
// below), and trust-N.json.sig, its detached signatures: 96-byte records of a
// raw Ed25519 public key (32 bytes) and its signature over the exact bytes of
// trust-N.json (64 bytes).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "maplume/reflect.hpp"
#include "maplume/value.hpp"

namespace tessary::install {

// trust-N.json: {"schema_version":1,"version":N,"root_keys":["<hex>",...],
// "threshold":T,"index_key":"<hex>","expires":"YYYY-MM-DDTHH:MM:SSZ"}, each
// key the 64 lower-case hex digits of a raw Ed25519 public key.
struct trust_document {
    maplume::value_t schema_version;
    maplume::value_t version;
    std::vector<maplume::value_t> root_keys;
    maplume::value_t threshold;
    maplume::value_t index_key;
    maplume::value_t expires;
    std::string source_text;
};
const maplume::record_info& record_info_of(const trust_document*) noexcept;

struct trust_statement {
    std::uint64_t version = 1;
    std::vector<std::string> root_keys;  // raw 32-byte keys, no two alike
    std::uint64_t threshold = 1;
    std::string index_key;  // raw 32 bytes
    std::string expires;    // UTC time text; empty: never (the built-in statement)
    std::string document;   // the bytes it was read from; empty for the built-in one
};

// A statement's signatures file may hold at most this many records.
inline constexpr std::size_t max_statement_signatures = 256;
inline constexpr std::size_t statement_signature_record_size = 32 + 64;

struct statement_signature {
    std::string key;        // raw 32 bytes
    std::string signature;  // raw 64 bytes
};

// "trust-N.json" and "trust-N.json.sig".
std::string trust_statement_name(std::uint64_t version);
std::string trust_signatures_name(std::uint64_t version);

// Lower-case hex of raw bytes, and back (empty on anything but 64 such digits).
std::string key_hex(std::string_view raw);
std::string raw_key(std::string_view hex);

// Statement 1 of a chain that starts at `raw` (root and index key at once).
trust_statement first_statement(std::string raw);

// Reads a statement document; the message says what is wrong with it.
result<trust_statement> parse_trust_statement(std::string document);

result<std::vector<statement_signature>> parse_statement_signatures(std::string_view bytes);
std::string format_statement_signatures(const std::vector<statement_signature>& signatures);

// Whether `signature` (64 raw bytes) over `message` is valid for the raw key.
bool ed25519_signature_valid(std::string_view key, std::string_view signature, std::string_view message);

// How many of `keys` have a valid signature over `document` among `signatures`.
std::size_t count_signed_by(const std::vector<std::string>& keys, std::string_view document,
                            const std::vector<statement_signature>& signatures);

// Statement current.version + 1 from its document and signatures file, or
// why it is refused ("trust statement N ...: <source>", source being where
// it came from).
result<trust_statement> verify_next_statement(const trust_statement& current, std::string document,
                                              std::string_view signatures, std::string_view source);

// Refused once `now` is past the statement's end: no new index is accepted
// under it ("trust statement N expired on <time>; ...: <source>").
status check_statement_current(const trust_statement& statement, std::chrono::system_clock::time_point now,
                               std::string_view source);

}  // namespace tessary::install
