#pragma once
// Entry names a package may not carry because unpacking them would write over
// the tree's own bookkeeping: installed.list, the index pair and the
// temporaries it is written under, the lock, the kept file lists and anything
// under the package cache. The installer refuses them when unpacking and
// removing, the publisher when packing, through this one rule.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_system.hpp"
#include "common/same_file.hpp"

namespace tessary::install {

// Whether the relative path (its first name decides, past any the platform
// drops, such as "..." on Windows) names bookkeeping under the name rules
// alone.
bool is_reserved_entry(const std::filesystem::path& relative, name_matching matching = native_name_matching);

// The same for a tree on this machine, where a name also counts when it
// reaches a bookkeeping file or directory as another of its names (an 8.3
// alias, say). Answers are kept per first name: within one run nothing new
// can take a bookkeeping file's alias.
class bookkeeping_guard {
public:
    explicit bookkeeping_guard(std::filesystem::path tree);

    bool reserved(const std::filesystem::path& relative);

private:
    std::filesystem::path tree_;
    std::vector<file_identity> identities_;
    std::unordered_map<std::filesystem::path::string_type, bool> first_names_;
};

}  // namespace tessary::install
