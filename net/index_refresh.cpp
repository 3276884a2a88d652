// package_fetcher's index operations: use the tree's verified local pair when
// there is one, otherwise fetch the pair, verify it and store it. A local
// copy that fails is reported, never silently replaced by a fetch.
#include <optional>
#include <string>
#include <utility>

#include "index/index_dates.hpp"
#include "index/local_index.hpp"
#include "index/signed_index.hpp"
#include "net/package_fetcher.hpp"
#include "net/url.hpp"
#include "net/write_local_index.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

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
        !verify_index_signature(archive, signature))
        return made;
    const result<std::optional<index_dates>> dates = read_index_dates(archive);
    if (dates && *dates && (!made || (*dates)->made > *made)) made = (*dates)->made;
    return made;
}

std::string fetch_error(const http_get_result& got, const char* fallback) {
    return got.error.empty() ? std::string(fallback) : got.error;
}

}  // namespace

fetch_status package_fetcher::refresh_index(bool force) {
    if (!force) {
        (void)finish_interrupted_index(tree);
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

    result<repository_index> opened = open_signed_index(archive, signature);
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
    if (*dates && !keep_accepted_made(tree, (*dates)->made)) {
        return failed("cannot write " + path_text(accepted_index_made_path(tree)));
    }
    if (!write_local_index(tree, archive, signature)) {
        return failed("cannot write " + path_text(index_archive_path(tree)));
    }
    store_index(std::move(*opened));
    return {};
}

fetch_status package_fetcher::ensure_index(repository_index* out) {
    fetch_status refreshed = refresh_index(false);
    if (!refreshed.ok) return refreshed;
    if (!index) return failed("index missing after fetch");
    if (out != nullptr) {
        *out = std::move(*index);
        index.reset();
    }
    return {};
}

}  // namespace tessary::install
