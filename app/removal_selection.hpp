#pragma once
// What uninstall and upgrade share when choosing archives to remove: the
// installed archives nothing staying needs any more, and the order that puts
// dependencies before their dependents.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "index/package_documents.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

using path_set = std::set<std::string, std::less<>>;

// Everything the archives need, by their all-dependency lists (or direct
// dependencies when a list is empty).
path_set needed_by(meta_lookup& lookup, const path_set& archives);

// Repeatedly adds to `removing` the recorded archives (in file order) that
// `candidates(removing)` names and that no record outside `removing` needs,
// until a pass adds nothing.
void add_orphans(meta_lookup& lookup, const installed_list& records, path_set& removing,
                 const std::function<path_set(const path_set&)>& candidates);

// The archives in byte order, then dependencies before dependents by their
// direct dependencies. Throws dep_cycle_error when no such order exists.
std::vector<std::string> dependencies_first(meta_lookup& lookup, const path_set& archives);

}  // namespace tessary::install
