#pragma once
// What the installer relies on before it plans anything: every dependency an
// archive names is published, its complete dependency list is really complete
// and carries the published sizes and digests, and nothing depends on itself
// through a cycle.
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "repo/package_archive.hpp"

namespace tessary::install::repo {

// Archive path -> the archive paths it needs directly.
using dependency_graph = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first problem found, in archive path order.
status check_dependencies(const repository_contents& repo);

// "dependency cycle: a.7z -> b.7z -> a.7z" for the first cycle found.
status check_no_cycle(const dependency_graph& graph);

}  // namespace tessary::install::repo
