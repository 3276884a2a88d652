// The engine's constructor (tree derivation and the tree lock) and the
// operations commands share.
#include "app/install_engine.hpp"

#include <stdexcept>
#include <utility>

#include "archive/uninstall_engine.hpp"
#include "archive/unpack_engine.hpp"
#include "tree/layout.hpp"
#include "tree/repository_url.hpp"

namespace tessary::install {

install_engine::install_engine(std::filesystem::path root_path, std::string variant_text,
                               global_options parsed)
    : root(std::move(root_path)),
      tree(tree_path(root, variant_text)),
      variant(std::move(variant_text)),
      options(std::move(parsed)) {
    if (status acquired = acquire_tree_lock(lock, tree); !acquired) {
        throw std::runtime_error(acquired.error());
    }
}

bool install_engine::unpack_with_progress(const std::vector<std::string>& archives, std::string& error) {
    progress_display display;
    unpack_outcome outcome = unpack_archives(tree, archives, display);
    if (outcome.ok()) return true;
    error = std::move(outcome.error);
    return false;
}

bool install_engine::uninstall_with_progress(const std::vector<std::string>& archives,
                                             std::vector<installed_record>* records, bool drop_records,
                                             std::string& error) {
    progress_display display;
    uninstall_outcome outcome = uninstall_archives(tree, archives, records, drop_records, display);
    if (outcome.ok()) return true;
    error = std::move(outcome.error);
    return false;
}

std::string install_engine::repository_url() const { return select_repository_url(options.repo, variant); }

}  // namespace tessary::install
