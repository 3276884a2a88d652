/*
 * Brings the archives of a plan into the tree's package cache. One loop checks each archive's
 * digests and cache path and sorts it into those to download and those already present; the
 * network is used only after that loop has passed. The optional callback hears of the present
 * archives first, then of each download as it completes. tell_arrivals builds such a callback,
 * turning an archive's path into its positions in an unpack list.
 */
#include "app/fetch_missing.hpp"

#include <iostream>
#include <memory>
#include <unordered_map>

#include "common/terminal_safe.hpp"
#include "console/progress_display.hpp"
#include "index/digest_agreement.hpp"
#include "net/fetch_item.hpp"
#include "net/package_fetcher.hpp"
#include "tree/cached_copy.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
cached_callback tell_arrivals(const std::vector<std::string>& archives, archive_arrivals& arrivals) {
    // Shared, so that copies of the returned std::function use one table instead of duplicating
    // it. The paths are copied in as keys, so `archives` may go away afterwards, but `arrivals` is
    // held by reference and must outlive the callback.
    auto position = std::make_shared<std::unordered_multimap<std::string, std::size_t>>();
    for (std::size_t i = 0; i < archives.size(); ++i) position->emplace(archives[i], i);
    return [position, &arrivals](const std::string& archive) {
        // A path listed twice has two positions and both are told: for the list a, b, a, a report
        // of "a" marks 0 and 2. A path not in the list gives an empty range and is ignored, which
        // install relies on, since it fetches the whole order but unpacks only part of it.
        const auto [first, last] = position->equal_range(archive);
        for (auto at = first; at != last; ++at) arrivals.arrived(at->second);
    };
}

int fetch_missing(install_engine& engine, const std::vector<repository_entry>& entries,
                  const std::vector<std::string>& archives, const cached_callback& on_cached) {
    const digest_table table = build_digest_table(entries);
    const std::filesystem::path packages = package_cache_path(engine.tree);

    // Every digest is checked before the first request, so a disagreeing
    // index never causes a download.
    std::vector<fetch_item> items;
    std::vector<std::string> present;
    for (const std::string& archive : archives) {
        fetch_item item{archive, {}, 0};
        std::string error;
        // The item starts with no digest and size 0; the values used by the cache test and the
        // download come from this call.
        if (!check_archive_digests(table, archive, item.size, item.sha256, error)) {
            std::cerr << terminal_safe(error) << std::endl;
            return 1;
        }
        const result<std::filesystem::path> relative = cache_relative_path(archive);
        if (!relative) {
            std::cerr << terminal_safe(relative.error()) << std::endl;
            return 1;
        }
        // A copy nothing gives a digest for is kept: there is nothing to fetch it against.
        if (!cached_copy_good(packages / *relative, item.sha256, without_digest::reuse)) {
            items.push_back(std::move(item));
        } else {
            present.push_back(archive);
        }
    }
    // With nothing to download, the run succeeds without a repository URL or a request. The
    // callback must still be told, or an unpack waiting on these archives would not learn that
    // they are there.
    if (items.empty()) {
        if (on_cached) {
            for (const std::string& archive : present) on_cached(archive);
        }
        return 0;
    }

    const std::string url = engine.repository_url();
    const bool repo_given = engine.options.repo.has_value();
    if (url.empty() && !repo_given) {
        std::cerr << "no repository URL for variant '" << engine.variant << "'" << std::endl;
        return 20;
    }
    package_fetcher fetcher(url, engine.tree, engine.variant, repo_given);
    // Only the status matters here, so no index is asked for: the digests were already taken from
    // `entries`.
    if (const fetch_status indexed = fetcher.ensure_index(nullptr); !indexed.ok) {
        std::cerr << indexed.error << std::endl;
        return 20;
    }
    // Only once nothing else stands in the way of the downloads, so that a
    // run that cannot fetch at all changes nothing.
    if (on_cached) {
        for (const std::string& archive : present) on_cached(archive);
    }
    progress_display line("Download");
    const auto ready = [&](const fetch_item& item) {
        if (on_cached) on_cached(item.path);
    };
    // A failure can come after some items were already reported through `ready`, so a caller may
    // have acted on those archives even though the result is 20.
    if (const fetch_status fetched =
            fetcher.download_items(items, engine.options.connections.value_or(6), line, ready);
        !fetched.ok) {
        std::cerr << terminal_safe(fetched.error) << std::endl;
        return 20;
    }
    return 0;
}

}  // namespace tessary::install
