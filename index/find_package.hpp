#pragma once
// Resolving what the user typed (path, rule#artifact, name or name@version)
// to exactly one archive of the index, or a message saying why not.
#include <string_view>

#include "common/result.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// The returned pointer refers into `index` and lives as long as it does.
// Comparisons are exact byte comparisons; nothing is trimmed or case-folded.
result<const repository_entry*> find_package(const repository_index& index, std::string_view package);

}  // namespace tessary::install
