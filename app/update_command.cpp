// update: always fetch the signed index, store it, and prove the stored pair
// loads. Silent on success; every failure is one line and status 20.
#include <iostream>

#include "app/install_engine.hpp"
#include "net/package_fetcher.hpp"

namespace tessary::install {
namespace {

constexpr int exit_repository_failure = 20;

}  // namespace

int install_engine::update() {
    const std::string url = repository_url();
    if (url.empty()) {
        std::cerr << "no repository URL for variant '" << variant << "' (pass --repo or set TESSARY_REPO_URL)"
                  << std::endl;
        return exit_repository_failure;
    }

    {
        package_fetcher fetcher(url, tree, variant, options.repo.has_value());
        const fetch_status refreshed = fetcher.refresh_index(true);
        if (!refreshed.ok) {
            std::cerr << refreshed.error << std::endl;
            return exit_repository_failure;
        }
    }

    const result<repository_index> stored = load_index();
    if (!stored) {
        std::cerr << stored.error() << std::endl;
        return exit_repository_failure;
    }
    return 0;
}

}  // namespace tessary::install
