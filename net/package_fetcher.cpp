/*
 * Chooses the base URL for archives and runs a batch of downloads from it, turning per-item
 * transfer events into batch-wide progress. store_index normally sets the base before
 * download_items is called; without it the repository URL is used. Two callbacks share the byte
 * counters by reference, which works because http_get_many calls them on this thread before it
 * returns.
 */
#include "net/package_fetcher.hpp"

#include <functional>
#include <map>
#include <utility>

#include "tree/layout.hpp"

namespace tessary::install {

package_fetcher::package_fetcher(std::string repository_url, std::filesystem::path tree_dir,
                                 std::string variant_name, bool explicit_repo)
    : repo_url(std::move(repository_url)),
      tree(std::move(tree_dir)),
      variant(std::move(variant_name)),
      repo_explicit(explicit_repo) {}

void package_fetcher::store_index(repository_index verified) {
    index.emplace(std::move(verified));
    // This view points into text owned by the index, so it is taken from the stored object after
    // the move; archive_base gets its own copy and outlives the index.
    const std::string_view index_base = index->base_url.str();
    if ((repo_explicit && !repo_url.empty()) || index_base.empty()) {
        archive_base = repo_url;
    } else {
        archive_base = std::string(index_base);
    }
}

fetch_status package_fetcher::download_items(const std::vector<fetch_item>& items, std::uint64_t connections,
                                             progress_observer& progress,
                                             const std::function<void(const fetch_item&)>& on_ready) {
    if (items.empty()) return {};
    if (archive_base.empty()) archive_base = repo_url;
    if (archive_base.empty()) return {false, "no repository URL for archives"};
    if (archive_base.back() != '/') return {false, "repository URL must end with /"};

    std::uint64_t grand_total = 0;
    // Items of unknown size add 0, so the bytes reported later can exceed this total.
    for (const fetch_item& item : items) grand_total += item.size;
    progress.started(items.size(), grand_total);

    // The batch's figure counts every item: the finished ones whole, the
    // others (several at once, and one may be put in place while the next
    // arrives) as far as they got.
    std::uint64_t completed_bytes = 0;
    std::map<std::string, std::uint64_t, std::less<>> under_way;
    std::uint64_t under_way_bytes = 0;
    auto on_progress = [&](const std::string& name, std::uint64_t done, std::uint64_t total) {
        std::uint64_t& item_bytes = under_way[name];
        // The difference may wrap when a retry starts lower, and unsigned arithmetic still comes
        // out right: going from 500 to 100 takes 400 off the sum.
        under_way_bytes += done - item_bytes;
        item_bytes = done;
        progress.progressed(name, done, total, completed_bytes + under_way_bytes);
    };
    auto on_item_done = [&](const std::string& name) {
        std::uint64_t reported = 0;
        // The item's partial figure is removed before its final one is added, or its bytes would
        // count twice. A reused cached file may have no entry.
        if (const auto at = under_way.find(name); at != under_way.end()) {
            reported = at->second;
            under_way_bytes -= reported;
            under_way.erase(at);
        }
        for (const fetch_item& item : items) {
            // The path is the key between transfer and item, so paths need to be unique within a
            // batch.
            if (item.path != name) continue;
            // Without a known size, count what the transfer reported.
            completed_bytes += item.size != 0 ? item.size : reported;
            progress.item_done(name);
            if (on_ready) on_ready(item);
            return;
        }
        progress.item_done(name);
    };
    const http_get_result outcome = http_get_many(items, archive_base, package_cache_path(tree), connections,
                                                  on_progress, on_item_done, timing, unsized_archive_limit,
                                                  arrival_window);
    // Called for a returned failure as well as for success, so the observer sees the batch end.
    progress.finished();
    if (outcome.ok) return {};
    return {false, outcome.error};
}

}  // namespace tessary::install
