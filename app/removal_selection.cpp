/*
 * Computes which archives leave the tree together and in what order. A caller seeds a set,
 * add_orphans grows it to a fixed point using needed_by, and dependencies_first sorts the result,
 * which callers reverse for removal.
 */
#include "app/removal_selection.hpp"

#include "index/planner.hpp"

namespace tessary::install {

path_set needed_by(meta_lookup& lookup, const path_set& archives) {
    path_set needed;
    for (const std::string& archive : archives) lookup.needed_archives(archive, needed);
    return needed;
}

void add_orphans(meta_lookup& lookup, const installed_list& records, path_set& removing,
                 const std::function<path_set(const path_set&)>& candidates) {
    // If a needs b and b needs c, starting from {a} with both as candidates, the first pass takes
    // only b, because b still stays and needs c; the second takes c.
    for (;;) {
        path_set staying;
        for (const installed_record& record : records) {
            if (!removing.contains(record.path)) staying.insert(record.path);
        }
        const path_set still_needed = needed_by(lookup, staying);
        const path_set wanted = candidates(removing);
        std::vector<std::string> orphans;
        for (const installed_record& record : records) {
            if (!removing.contains(record.path) && wanted.contains(record.path) &&
                !still_needed.contains(record.path)) {
                orphans.push_back(record.path);
            }
        }
        if (orphans.empty()) return;
        // Added after the scan, so one pass judges every record against the same staying set.
        removing.insert(orphans.begin(), orphans.end());
    }
}

std::vector<std::string> dependencies_first(meta_lookup& lookup, const path_set& archives) {
    // A std::set of std::string iterates in byte order already.
    const std::vector<std::string> nodes(archives.begin(), archives.end());
    dependency_map deps;
    for (const std::string& archive : nodes) deps.emplace(archive, lookup.direct_dependencies(archive));
    return order_by_dependencies(nodes, deps);
}

}  // namespace tessary::install
