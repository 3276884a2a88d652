#include "app/fetch_missing.hpp"

#include <iostream>
#include <system_error>

#include "common/sha256.hpp"
#include "index/digest_agreement.hpp"
#include "net/fetch_item.hpp"
#include "net/package_fetcher.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// A cached copy counts when nothing gives a digest to check it against, or
// when its digest is exactly the expected one.
bool cached_copy_usable(const std::filesystem::path& file, const std::string& expected_sha256) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    if (expected_sha256.empty()) return true;
    const result<std::string> actual = sha256_file(file);
    return actual && *actual == expected_sha256;
}

}  // namespace

int fetch_missing(install_engine& engine, const std::vector<repository_entry>& entries,
                  const std::vector<std::string>& archives) {
    const digest_table table = build_digest_table(entries);
    const std::filesystem::path packages = package_cache_path(engine.tree);

    // Every digest is checked before the first request, so a disagreeing
    // index never causes a download.
    std::vector<fetch_item> items;
    for (const std::string& archive : archives) {
        fetch_item item{archive, {}, 0};
        std::string error;
        if (!check_archive_digests(table, archive, item.size, item.sha256, error)) {
            std::cerr << error << std::endl;
            return 1;
        }
        const result<std::filesystem::path> relative = cache_relative_path(archive);
        if (!relative) {
            std::cerr << relative.error() << std::endl;
            return 1;
        }
        if (!cached_copy_usable(packages / *relative, item.sha256)) items.push_back(std::move(item));
    }
    if (items.empty()) return 0;

    const std::string url = engine.repository_url();
    const bool repo_given = engine.options.repo.has_value();
    if (url.empty() && !repo_given) {
        std::cerr << "no repository URL for variant '" << engine.variant << "'" << std::endl;
        return 20;
    }
    package_fetcher fetcher(url, engine.tree, engine.variant, repo_given);
    if (const fetch_status indexed = fetcher.ensure_index(nullptr); !indexed.ok) {
        std::cerr << indexed.error << std::endl;
        return 20;
    }
    if (const fetch_status fetched = fetcher.download_items(items, engine.options.connections.value_or(6));
        !fetched.ok) {
        std::cerr << fetched.error << std::endl;
        return 20;
    }
    return 0;
}

}  // namespace tessary::install
