/*
 * Keeps two small files for a tree, the newest trust statement and the list of index keys, and
 * supplies the built-in key where they are absent. Readers hold "absent" and "unusable" apart:
 * only an absent file leads to the built-in key, while a damaged one gives an error or a key that
 * matches nothing. Both writers go through keep_file.
 */
#include "index/tree_trust.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "common/file_system.hpp"
#include "common/index_key.hpp"
#include "common/staged_file.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// Far beyond any real statement: a kept file larger than this holds none.
constexpr std::uint64_t kept_statement_limit = 64 * 1024;
constexpr std::size_t raw_key_size = 32;

// Lets unique_ptr release the OpenSSL objects on each early return.
struct key_freer {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct bio_freer {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Written under a temporary name, flushed and renamed, so it is never torn.
bool keep_file(const std::filesystem::path& file, std::string_view bytes) {
    (void)make_directories(file.parent_path());
    // The suffix extends the full file name, so the temporary lies in the same directory and the
    // rename stays within one file system.
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    staged_file kept(file, temporary);
    // These calls yield a true value on failure; the chain stops at the first one, so a partial
    // write is not committed.
    return !kept.open() && !kept.write(bytes) && !kept.commit();
}

}  // namespace

result<trust_statement> built_in_statement() {
    const std::string_view pem = index_public_key_pem();
    std::unique_ptr<EVP_PKEY, key_freer> key;
    {
        // The BIO reads the PEM text in place without copying it, and the explicit length means no
        // terminating NUL is needed.
        std::unique_ptr<BIO, bio_freer> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!source) return fail("index public key: out of memory");
        key.reset(PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr));
    }
    std::string raw(raw_key_size, '\0');
    // In and out: the buffer's capacity before the call, the bytes written after it.
    std::size_t length = raw.size();
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw_key_size)
        return fail("index public key is invalid");
    return first_statement(std::move(raw));
}

result<trust_statement> read_kept_statement(const std::filesystem::path& tree) {
    const std::filesystem::path file = trusted_statement_path(tree);
    path_kind kind = path_kind::none;
    // A status query that fails is not taken as absence; it goes on to the read, which must then
    // succeed.
    if (!target_status(file, kind) && kind == path_kind::none) return built_in_statement();
    std::string document;
    if (read_whole_file(file, kept_statement_limit, document)) return fail("invalid trust statement " + path_text(file));
    result<trust_statement> kept = parse_trust_statement(std::move(document));
    if (!kept) return fail("invalid trust statement " + path_text(file));
    return kept;
}

bool keep_statement(const std::filesystem::path& tree, const trust_statement& statement) {
    return keep_file(trusted_statement_path(tree), statement.document);
}

std::vector<std::string> read_local_index_keys(const std::filesystem::path& tree) {
    const std::filesystem::path file = local_index_keys_path(tree);
    path_kind kind = path_kind::none;
    if (!target_status(file, kind) && kind == path_kind::none) return {};
    // An empty list would tell callers to use the built-in key, so a bad file has to return
    // something else.
    const std::vector<std::string> unusable{"?"};  // no key is one byte long
    std::string text;
    // Room for 63 keys of 64 digits and a line feed: 63 * 65 = 4095 bytes.
    if (read_whole_file(file, 4096, text)) return unusable;
    std::vector<std::string> keys;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its line feed; `at` then becomes size + 1 and the loop ends. A
        // blank line fails in raw_key and makes the whole file unusable.
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string raw = raw_key(line);
        if (raw.empty()) return unusable;
        keys.push_back(std::move(raw));
        at = end + 1;
    }
    return keys.empty() ? unusable : keys;
}

std::vector<std::string> index_keys_in_use(const std::filesystem::path& tree) {
    std::vector<std::string> keys = read_local_index_keys(tree);
    if (keys.empty()) {
        const result<trust_statement> built_in = built_in_statement();
        if (built_in) keys = {built_in->index_key};
    }
    return keys;
}

bool keep_local_index_keys(const std::filesystem::path& tree, const std::vector<std::string>& keys) {
    // The comparison includes order, so the same keys in another order are written again. The
    // built-in key alone is not written while no file exists.
    if (index_keys_in_use(tree) == keys) return true;
    std::string text;
    for (const std::string& key : keys) text += key_hex(key) + std::string(text_line_end);
    return keep_file(local_index_keys_path(tree), text);
}

}  // namespace tessary::install
