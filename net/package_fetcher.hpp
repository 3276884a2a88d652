#pragma once
// Downloads archives of one variant tree into its package cache, from the
// base URL the repository and its index agree on, reporting each batch to a
// progress observer. Owned by the command that creates it; single-threaded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/progress_observer.hpp"
#include "index/schema.hpp"
#include "net/fetch_item.hpp"
#include "net/https_get.hpp"

namespace tessary::install {

class package_fetcher {
public:
    package_fetcher(std::string repository_url, std::filesystem::path tree, std::string variant,
                    bool repo_explicit);

    // The stored index owns the text its values point into: never copied.
    package_fetcher(const package_fetcher&) = delete;
    package_fetcher& operator=(const package_fetcher&) = delete;

    // Fetches the items missing from the package cache, at most `connections`
    // at a time, as one batch whose total is the sum of the known sizes.
    // Errors: "no repository URL for archives", "repository URL must end
    // with /" (both before any request and any report), or the first failed
    // download's message. `on_ready`, when set, is called with each item as
    // soon as its verified file is in the cache (at once for a cached copy
    // that is reused), in the order the items complete.
    fetch_status download_items(const std::vector<fetch_item>& items, std::uint64_t connections,
                                progress_observer& progress,
                                const std::function<void(const fetch_item&)>& on_ready = nullptr);

    // Keeps a verified index and derives the archive base from it: an explicit,
    // non-empty repository URL wins, then the index's base_url, then the
    // repository URL.
    void store_index(repository_index verified);

    // Loading, fetching and verifying the index (defined with the index refresh).
    fetch_status refresh_index(bool force);
    fetch_status ensure_index(repository_index* out);

    std::string repo_url;
    std::filesystem::path tree;
    std::string variant;
    bool repo_explicit = false;
    std::optional<repository_index> index;
    std::string archive_base;
    // Deadlines and retry delays of every download this fetcher makes.
    http_timing timing;
    // Ceilings for the fetched index pair: an index far beyond any real
    // catalogue, and a few KiB for a 64-byte signature.
    std::uint64_t index_size_limit = 256ull * 1024 * 1024;
    std::uint64_t signature_size_limit = 4096;
    // Ceiling for an archive the index gives no size for.
    std::uint64_t unsized_archive_limit = default_unsized_download_limit;
    // How many bytes may still be to come of running downloads when the next starts.
    std::uint64_t arrival_window = default_arrival_window;
    // The time a fetched index's expiry is compared with.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tessary::install
