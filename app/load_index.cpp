// The engine's one way to the catalogue: the tree's verified local index, or
// a fetched one when the tree has none yet.
#include <optional>
#include <utility>

#include "app/install_engine.hpp"
#include "net/package_fetcher.hpp"

namespace tessary::install {

result<repository_index> install_engine::load_index() {
    package_fetcher fetcher(repository_url(), tree, variant, options.repo.has_value());
    repository_index loaded;
    const fetch_status status = fetcher.ensure_index(&loaded);
    if (!status.ok) return fail(status.error.empty() ? "index not available" : status.error);
    return loaded;
}

}  // namespace tessary::install
