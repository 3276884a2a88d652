// The installer's download path alone, for bench/run to time against other
// HTTPS clients: package_fetcher::download_items with SHA-256 checks into an
// empty package cache.
//
//   bench_download BASE_URL TREE_DIR LIST_FILE CONNECTIONS
// LIST_FILE has one "PATH SIZE SHA256" line per archive.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/package_fetcher.hpp"

using namespace tessary::install;

namespace {

// The progress line is not what is measured: nothing is shown.
struct : progress_observer {
    void started(std::uint64_t, std::uint64_t) override {}
    void progressed(std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void item_done(std::string_view) override {}
    void finished() override {}
} unobserved;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_download BASE_URL TREE_DIR LIST_FILE CONNECTIONS\n");
        return 2;
    }
    std::vector<fetch_item> items;
    std::ifstream list(argv[3]);
    fetch_item item;
    while (list >> item.path >> item.size >> item.sha256) items.push_back(item);
    if (items.empty()) {
        std::fprintf(stderr, "no items in %s\n", argv[3]);
        return 1;
    }
    package_fetcher fetcher(argv[1], argv[2], "shared", true);
    const fetch_status s = fetcher.download_items(items, std::strtoull(argv[4], nullptr, 10), unobserved);
    if (!s.ok) {
        std::fprintf(stderr, "download failed: %s\n", s.error.c_str());
        return 1;
    }
    return 0;
}
