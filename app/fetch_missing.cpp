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
namespace {

// The download line, telling of the archives already cached once the
// downloads begin (nothing stands in their way then: a run that cannot fetch
// at all changes nothing), then of each archive as it lands in the cache.
class telling_line final : public progress_observer {
public:
    telling_line(progress_observer& line, const std::vector<std::string>& present, const cached_callback& on_cached)
        : line_(line), present_(present), on_cached_(on_cached) {}

    void started(std::uint64_t items, std::uint64_t bytes_total) override {
        line_.started(items, bytes_total);
        if (on_cached_) {
            for (const std::string& archive : present_) on_cached_(archive);
        }
    }
    void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                    std::uint64_t bytes_done) override {
        line_.progressed(item, item_done, item_total, bytes_done);
    }
    void item_done(std::string_view item) override {
        line_.item_done(item);
        if (on_cached_) on_cached_(std::string(item));
    }
    void finished() override { line_.finished(); }

private:
    progress_observer& line_;
    const std::vector<std::string>& present_;
    const cached_callback& on_cached_;
};

}  // namespace

cached_callback tell_arrivals(const std::vector<std::string>& archives, archive_arrivals& arrivals) {
    auto position = std::make_shared<std::unordered_multimap<std::string, std::size_t>>();
    for (std::size_t i = 0; i < archives.size(); ++i) position->emplace(archives[i], i);
    return [position, &arrivals](const std::string& archive) {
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
    if (const fetch_status indexed = fetcher.ensure_index(nullptr); !indexed.ok) {
        std::cerr << indexed.error << std::endl;
        return 20;
    }
    progress_display line("Download");
    telling_line telling(line, present, on_cached);
    if (const fetch_status fetched =
            fetcher.download_items(items, engine.options.connections.value_or(6), telling);
        !fetched.ok) {
        std::cerr << terminal_safe(fetched.error) << std::endl;
        return 20;
    }
    return 0;
}

}  // namespace tessary::install
