#pragma once
// The plan for one package: the archive the user means, everything it needs
// in install order (dependencies first), what is already installed or cached,
// and the byte totals the plan report shows.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/path_hash.hpp"
#include "common/result.hpp"
#include "index/schema.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

struct dep_cycle_error : std::runtime_error {
    dep_cycle_error() : std::runtime_error("dependency cycle detected") {}
};

// Archive path -> the paths it depends on directly.
using dependency_map = std::unordered_map<std::string, std::vector<std::string>, path_hash, std::equal_to<>>;

// Dependencies before dependents; among the nodes whose dependencies are all
// placed, the one earliest in `nodes` goes next. Self-dependencies and
// dependencies on paths outside `nodes` are ignored; a repeated node counts
// once, at its first position. Throws dep_cycle_error when no order exists.
std::vector<std::string> order_by_dependencies(const std::vector<std::string>& nodes, const dependency_map& deps);

// Whether {cache_dir}/{archive_path} exists and its SHA-256 text equals
// `expected_sha256` exactly (no case folding); an empty digest, or a path that
// would lead outside the cache, is never cached.
bool is_cached(const std::filesystem::path& cache_dir, std::string_view archive_path,
               std::string_view expected_sha256);

// Where a plan is made and how.
struct plan_setting {
    std::filesystem::path root;
    std::string variant;
    std::filesystem::path tree;
    bool force = false;  // plan installed archives again
};

// The plan for `package` (a path, rule#artifact, name or name@version) over
// `index`, leaving out what `installed` records (unless forced); the message
// of the lookup or "dependency cycle detected" when there is none.
result<plan_report> build_plan(const plan_setting& setting, const repository_index& index,
                               const installed_list& installed, std::string_view package);

}  // namespace tessary::install
