/*
 * Extends a repository's chain of trust statements by one signed link, and reads the links already
 * there. publish_statement walks the chain from the first key, builds the next version's JSON
 * text, signs those bytes with each signing key, and counts the signatures against both the
 * current and the new root keys. It then verifies the finished statement against the current one
 * before a file is written. Both walks over the directory decide whether a version exists by its
 * statement file alone, so the signatures must be in place before that file appears.
 */
#include "repo/trust_publisher.hpp"

#include <algorithm>
#include <system_error>

#include "index/index_dates.hpp"
#include "maplume/write.hpp"
#include "repo/ed25519_keys.hpp"
#include "repo/file_io.hpp"
#include "repo/value_pool.hpp"

namespace tessary::install::repo {
namespace fs = std::filesystem;
namespace {

// Taking an error_code keeps this from throwing: a path that cannot be examined counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Duplicates are found by key bytes, not by path, so one key kept in two files is refused as well.
// The size of the result is therefore a number of distinct keys, which the threshold is checked
// against.
result<std::vector<std::string>> raw_keys(const std::vector<fs::path>& files, const std::string& what) {
    std::vector<std::string> keys;
    for (const fs::path& file : files) {
        result<std::string> key = raw_public_key(file);
        if (!key) return fail(key.error());
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            return fail(what + " named twice: " + file.string());
        keys.push_back(std::move(*key));
    }
    return keys;
}

// Signatures cover this text to the last byte, final newline included, so the caller builds it
// once and signs, verifies and writes that same string.
std::string statement_text(std::uint64_t version, const std::vector<std::string>& roots, std::uint64_t threshold,
                           const std::string& index_key, const std::string& expires) {
    // The record's scalars are views into the pool, so the pool has to live until to_json has run.
    value_pool pool;
    trust_document document;
    document.schema_version = pool.number(1);
    document.version = pool.number(version);
    for (const std::string& root : roots) document.root_keys.push_back(pool.text(key_hex(root)));
    document.threshold = pool.number(threshold);
    document.index_key = pool.text(key_hex(index_key));
    document.expires = pool.text(expires);
    return maplume::to_json(document) + "\n";
}

}  // namespace

result<trust_statement> read_repository_chain(const fs::path& repo_dir, const fs::path& first_key) {
    result<std::string> first = raw_public_key(first_key);
    if (!first) return fail(first.error());
    trust_statement current = first_statement(std::move(*first));
    // Each pass checks one statement with the one accepted before it. With files for versions 2
    // and 3 but none for 4, the walk returns statement 3 and never looks for 5.
    for (;;) {
        const fs::path file = repo_dir / trust_statement_name(current.version + 1);
        if (!is_file(file)) return current;
        result<std::string> document = read_file(file);
        if (!document) return fail(document.error());
        // The statement file exists by now, so unreadable signatures fail the walk instead of
        // ending it at the previous statement.
        result<std::string> signatures = read_file(repo_dir / trust_signatures_name(current.version + 1));
        if (!signatures) return fail(signatures.error());
        result<trust_statement> next = verify_next_statement(current, std::move(*document), *signatures, file.string());
        if (!next) return next;
        current = std::move(*next);
    }
}

result<std::optional<trust_statement>> newest_repository_statement(const fs::path& repo_dir) {
    std::optional<trust_statement> newest;
    // Counting starts at 2 because statement 1 is a key, not a file. Every statement on the way is
    // parsed, so a malformed older one fails the call even though just the last is returned.
    for (std::uint64_t version = 2; is_file(repo_dir / trust_statement_name(version)); ++version) {
        const fs::path file = repo_dir / trust_statement_name(version);
        result<std::string> document = read_file(file);
        if (!document) return fail(document.error());
        result<trust_statement> statement = parse_trust_statement(std::move(*document));
        if (!statement) return fail("invalid trust statement " + file.string() + ": " + statement.error());
        newest = std::move(*statement);
    }
    return newest;
}

result<trust_statement> publish_statement(const statement_request& request) {
    result<trust_statement> current = read_repository_chain(request.repo_dir, request.first_key);
    if (!current) return fail(current.error());
    result<std::vector<std::string>> roots = raw_keys(request.root_keys, "root key");
    if (!roots) return fail(roots.error());
    if (roots->empty()) return fail("a statement needs at least one root key");
    // Zero would ask for no root signature at all, and more than the number of keys could never be
    // met.
    if (request.threshold == 0 || request.threshold > roots->size())
        return fail("the threshold must be from 1 to the number of root keys (" + std::to_string(roots->size()) + ")");
    result<std::string> index_key = raw_public_key(request.index_key);
    if (!index_key) return fail(index_key.error());

    const std::uint64_t version = current->version + 1;
    const std::string document = statement_text(version, *roots, request.threshold, *index_key,
                                                utc_time_text(request.made + request.valid_for));
    std::vector<statement_signature> signatures;
    for (const fs::path& signer : request.signing_keys) {
        // The public key comes from the same file that signs, so each signature is stored with the
        // key that made it.
        result<std::string> key = raw_public_key(signer);
        if (!key) return fail(key.error());
        result<std::string> signature = sign_with_key_file(signer, document);
        if (!signature) return fail(signature.error());
        signatures.push_back({std::move(*key), std::move(*signature)});
    }
    // Both thresholds, named so the publisher knows which keys are lacking.
    const std::size_t outgoing = count_signed_by(current->root_keys, document, signatures);
    // A root key that stays on counts here and again below. Going from roots A and B to roots B
    // and C, both with threshold 2, takes signatures by A, B and C.
    if (outgoing < current->threshold) {
        return fail("the signing keys include " + std::to_string(outgoing) + " of the " +
                    std::to_string(current->threshold) + " root keys of statement " +
                    std::to_string(current->version) + " that statement " + std::to_string(version) + " needs");
    }
    const std::size_t incoming = count_signed_by(*roots, document, signatures);
    if (incoming < request.threshold) {
        return fail("the signing keys include " + std::to_string(incoming) + " of the " +
                    std::to_string(request.threshold) + " of its own root keys that statement " +
                    std::to_string(version) + " needs");
    }
    // What an installer will check, before anything is written.
    const std::string signatures_bytes = format_statement_signatures(signatures);
    const fs::path file = request.repo_dir / trust_statement_name(version);
    // The signatures go in as the formatted bytes that will be written, so their format is tested
    // along with the keys.
    result<trust_statement> made = verify_next_statement(*current, document, signatures_bytes, file.string());
    if (!made) return made;

    // Both files are written out in full here before either gets its published name.
    auto scratch = scratch_directory::create(request.repo_dir);
    if (!scratch) return fail(scratch.error());
    const fs::path staged_signatures = scratch->path() / trust_signatures_name(version);
    const fs::path staged_document = scratch->path() / trust_statement_name(version);
    if (auto s = write_file(staged_signatures, signatures_bytes); !s) return fail(s.error());
    if (auto s = write_file(staged_document, document); !s) return fail(s.error());
    // An installer asks for the statement first: its signatures are there by then.
    if (auto s = move_into_place(staged_signatures, request.repo_dir / trust_signatures_name(version)); !s)
        return fail(s.error());
    // Should this move fail, the signatures stay behind without a statement; the chain still ends
    // at the current version, and the next run works out the same number again.
    if (auto s = move_into_place(staged_document, file); !s) return fail(s.error());
    return made;
}

}  // namespace tessary::install::repo
