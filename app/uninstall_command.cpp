// uninstall: a package, the installed archives that depend on it and the
// dependencies nothing else installed needs, dependents first.
#include <algorithm>
#include <iostream>
#include <utility>

#include "app/apply_steps.hpp"
#include "app/install_engine.hpp"
#include "app/journaled_change.hpp"
#include "app/removal_selection.hpp"
#include "common/terminal_safe.hpp"
#include "console/prompts.hpp"
#include "index/installed_release.hpp"
#include "index/package_documents.hpp"
#include "index/planner.hpp"
#include "tree/installed_records.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// The target plus every recorded archive depending on something already
// chosen, directly, until a full pass adds nothing.
void add_dependents(meta_lookup& lookup, const installed_list& records, path_set& removing) {
    bool added = true;
    while (added) {
        added = false;
        for (const installed_record& record : records) {
            if (removing.contains(record.path)) continue;
            const std::vector<std::string> deps = lookup.direct_dependencies(record.path);
            if (std::any_of(deps.begin(), deps.end(), [&](const std::string& d) { return removing.contains(d); })) {
                removing.insert(record.path);
                added = true;
            }
        }
    }
}

}  // namespace

int install_engine::uninstall(const std::string& package) {
    if (change_unfinished) return 1;
    const std::optional<indexed_package> found = find_in_index(package);
    if (!found) return 1;

    installed_list records = read_installed(tree);
    const installed_record* target = find_installed_for(records, *found->entry);
    if (target == nullptr) {
        std::cerr << "not installed: " << package << std::endl;
        return 1;
    }

    meta_lookup lookup(found->index.archives, package_cache_path(tree));
    path_set removing{target->path};
    add_dependents(lookup, records, removing);
    add_orphans(lookup, records, removing, [&](const path_set& chosen) { return needed_by(lookup, chosen); });

    std::vector<std::string> order;
    try {
        order = dependencies_first(lookup, removing);
    } catch (const dep_cycle_error& e) {
        std::cerr << e.what() << std::endl;
        return 11;
    }
    std::reverse(order.begin(), order.end());

    std::cout << "Uninstall from " << variant << "  (" << path_text(tree) << "):\n";
    for (const std::string& archive : order) std::cout << "  " << terminal_safe(archive) << '\n';
    std::cout << std::flush;
    if (is_set(options.dryrun)) return 0;

    if (!confirm_proceed(is_set(options.yes))) {
        std::cout << "cancelled" << std::endl;
        return 0;
    }

    // Every list is read before the first file goes; one that cannot be
    // read stops the run at its turn.
    std::vector<archive_file_list> lists;
    for (const std::string& archive : order) {
        const installed_record* record = find_installed(records, archive);
        result<archive_file_list> list =
            read_archive_file_list(tree, archive, record ? std::string_view(record->sha256) : std::string_view{});
        lists.push_back(list ? std::move(list).value() : archive_file_list{archive, {}, 0, list.error()});
    }

    // Each archive leaves installed.list before its first file goes, and the
    // list is written on every way out, so it keeps describing the tree after
    // a failure or an interruption part-way; a run that dies is finished by
    // the next from the journal.
    const planned_change change = plan_change(lists, {}, records, {});
    return apply_change(tree, change, lists, std::move(records));
}

}  // namespace tessary::install
