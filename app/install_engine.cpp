// The engine's constructor (tree derivation and the tree lock) and the
// repository URL of the run.
#include "app/install_engine.hpp"

#include <stdexcept>
#include <utility>

#include "app/journaled_change.hpp"
#include "common/file_system.hpp"
#include "tree/layout.hpp"
#include "tree/repository_url.hpp"
#include "tree/temporary_journal.hpp"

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
    // Only now is the tree this run's alone: what a run that died left
    // half-written can go.
    remove_dead_run_temporaries(tree);
    // Files held by other programs go aside in this tree; what earlier runs
    // set aside goes now if nothing holds it any more.
    set_aside_directory(set_aside_path(tree));
    clear_set_aside(set_aside_path(tree));
    // An uninstall or upgrade that died part-way is finished before anything
    // reads the records.
    change_unfinished = !finish_interrupted_change(tree);
}

std::string install_engine::repository_url() const { return select_repository_url(options.repo, variant); }

}  // namespace tessary::install
