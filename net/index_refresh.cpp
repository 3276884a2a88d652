// package_fetcher's index operations: use the tree's verified local pair when
// there is one, otherwise fetch the pair, follow the repository's trust
// statements, verify the pair with the index key the newest names and store
// it. A local copy that fails is reported, never silently replaced by a
// fetch; only a pair an update never finished counts as none.
#include <optional>
#include <string>
#include <utility>

#include "index/index_dates.hpp"
#include "index/local_index.hpp"
#include "index/signed_index.hpp"
#include "index/tree_trust.hpp"
#include "net/package_fetcher.hpp"
#include "net/url.hpp"
#include "net/write_local_index.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// An index whose variant is neither shared nor static matches nothing, even when the fetcher was
// set up with that same name.
bool variant_matches(const repository_index& index, std::string_view wanted) {
    const std::string_view have = index.variant.str();
    return (have == shared_variant || have == static_variant) && have == wanted;
}

fetch_status failed(std::string message) { return {false, std::move(message)}; }

// When the last index the tree accepted was made: the later of its local
// pair's time, when the pair verifies, and the time kept beside it, which
// survives an update cut off between the pair's renames.
std::optional<std::string> accepted_made(const std::filesystem::path& tree) {
    std::optional<std::string> made = read_accepted_made(tree);
    std::string archive;
    std::string signature;
    std::string unread;
    if (!read_whole_file(index_archive_path(tree), archive, unread) ||
        !read_whole_file(index_signature_path(tree), signature, unread) ||
        !verify_index_signature(archive, signature, read_local_index_keys(tree)))
        return made;
    const result<std::optional<index_dates>> dates = read_index_dates(archive);
    if (dates && *dates && (!made || (*dates)->made > *made)) made = (*dates)->made;
    return made;
}

std::string fetch_error(const http_get_result& got, const char* fallback) {
    return got.error.empty() ? std::string(fallback) : got.error;
}

// The keys a local pair may be signed with while one signed by `key`
// replaces it: that key first, then those that verify the pair in place.
index_keys replacing_keys(const std::filesystem::path& tree, const std::string& key) {
    index_keys keys = index_keys_in_use(tree);
    std::erase(keys, key);
    keys.insert(keys.begin(), key);
    return keys;
}

// A file the repository does not have. Some servers answer 403 for every
// missing file, to hide which exist.
bool is_absent(const http_get_result& got) { return got.status == 403 || got.status == 404 || got.status == 410; }

// Far beyond a real statement and its signatures.
constexpr std::uint64_t statement_size_limit = 64 * 1024;
constexpr std::uint64_t signatures_size_limit = max_statement_signatures * statement_signature_record_size;

// From the newest statement the tree has verified, the repository's next
// ones, each verified by the one before, until it has no next; the newest is
// kept at once, so the tree never goes back to an older one.
result<trust_statement> follow_trust_statements(const std::string& repo_url, const std::filesystem::path& tree,
                                                const http_timing& timing) {
    result<trust_statement> kept = read_kept_statement(tree);
    if (!kept) return kept;
    trust_statement current = std::move(*kept);
    const std::uint64_t kept_version = current.version;
    for (;;) {
        const std::uint64_t next = current.version + 1;
        const std::string url = join_url(repo_url, trust_statement_name(next));
        std::string document;
        const http_get_result got = http_get_to_string(url, &document, statement_size_limit, timing);
        if (!got.ok && is_absent(got)) break;
        const std::string number = std::to_string(next);
        if (!got.ok) return fail("cannot fetch trust statement " + number + " (" + fetch_error(got, "failed") + "): " + url);
        const std::string signatures_url = join_url(repo_url, trust_signatures_name(next));
        std::string signatures;
        const http_get_result got_signatures =
            http_get_to_string(signatures_url, &signatures, signatures_size_limit, timing);
        if (!got_signatures.ok) {
            return fail("cannot fetch the signatures of trust statement " + number + " (" +
                        fetch_error(got_signatures, "failed") + "): " + signatures_url);
        }
        result<trust_statement> verified = verify_next_statement(current, std::move(document), signatures, url);
        if (!verified) return verified;
        current = std::move(*verified);
    }
    if (current.version != kept_version && !keep_statement(tree, current))
        return fail("cannot write " + path_text(trusted_statement_path(tree)));
    return current;
}

}  // namespace

fetch_status package_fetcher::refresh_index(bool force) {
    if (!force) {
        (void)finish_interrupted_index(tree, read_local_index_keys(tree));
        local_index_result local = load_local_index(tree);
        if (local.index) {
            if (!variant_matches(*local.index, variant)) {
                return failed("index variant mismatch (have '" + std::string(local.index->variant.str()) +
                              "', want '" + variant + "'); not writing local index");
            }
            store_index(std::move(*local.index));
            return {};
        }
        if (!local.error.empty()) return failed(std::move(local.error));
    }

    if (repo_url.empty()) {
        const char* suffix = variant == static_variant ? "STATIC" : "SHARED";
        return failed("no repository URL for variant '" + variant +
                      "' (pass --repo or set TESSARY_REPO_URL / TESSARY_REPO_URL_" + suffix + ")");
    }
    if (repo_url.back() != '/') return failed("repository URL must end with /");

    std::string archive;
    const http_get_result got_archive =
        http_get_to_string(join_url(repo_url, index_archive_name), &archive, index_size_limit, timing);
    if (!got_archive.ok) return failed(fetch_error(got_archive, "fetch index failed"));

    std::string signature;
    const http_get_result got_signature =
        http_get_to_string(join_url(repo_url, index_signature_name), &signature, signature_size_limit, timing);
    if (!got_signature.ok) return failed(fetch_error(got_signature, "fetch index signature failed"));

    // The statements come after the pair, so a repository that cannot serve
    // the index fails as it always has; one without statements costs one
    // answered request more.
    result<trust_statement> trusted = follow_trust_statements(repo_url, tree, timing);
    if (!trusted) return failed(trusted.error());
    if (status current =
            check_statement_current(*trusted, clock(), join_url(repo_url, trust_statement_name(trusted->version)));
        !current)
        return failed(current.error());

    result<repository_index> opened = open_signed_index(archive, signature, {trusted->index_key});
    if (!opened) return failed(opened.error().empty() ? "index signature rejected" : opened.error());

    if (!variant_matches(*opened, variant)) {
        return failed("fetched index variant '" + std::string(opened->variant.str()) + "' does not match '" +
                      variant + "'; not writing local index");
    }
    const result<std::optional<index_dates>> dates = read_index_dates(archive);
    if (!dates) return failed(dates.error());
    if (status fresh =
            accept_index_dates(*dates, accepted_made(tree), clock(), join_url(repo_url, index_archive_name));
        !fresh)
        return failed(fresh.error());
    // Kept before the pair's renames: an update cut off between them keeps
    // the rollback check, and whichever pair it leaves verifies, the old
    // one by the old key, the new one (or its waiting half) by the new.
    std::filesystem::path unkept = index_archive_path(tree);
    const auto keep = [&] {
        if (*dates && !keep_accepted_made(tree, (*dates)->made)) {
            unkept = accepted_index_made_path(tree);
            return false;
        }
        if (!keep_local_index_keys(tree, replacing_keys(tree, trusted->index_key))) {
            unkept = local_index_keys_path(tree);
            return false;
        }
        return true;
    };
    if (!write_local_index(tree, archive, signature, keep)) return failed("cannot write " + path_text(unkept));
    // The old key has no pair left to verify. Should this fail, it stays
    // good for the local pair alone, until the next update.
    (void)keep_local_index_keys(tree, {trusted->index_key});
    store_index(std::move(*opened));
    return {};
}

fetch_status package_fetcher::ensure_index(repository_index* out) {
    fetch_status refreshed = refresh_index(false);
    if (!refreshed.ok) return refreshed;
    if (!index) return failed("index missing after fetch");
    // The index is handed over by move and the member is then emptied, so no moved-from index
    // stays behind. archive_base keeps its value, and downloads can follow. With a null `out` the
    // index remains here.
    if (out != nullptr) {
        *out = std::move(*index);
        index.reset();
    }
    return {};
}

}  // namespace tessary::install
