#pragma once
// The dependency documents of package archives: parsed from a cached archive,
// and looked up by archive path for archives the current index may no longer
// list. The read_meta_* functions throw std::runtime_error with the message.
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/path_hash.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// The entry of {packages}/{archive} (see read_meta_entry), parsed; "meta parse
// failed" when the JSON does not bind.
meta_info read_meta_info(const std::filesystem::path& packages, std::string_view archive);
dep_list read_meta_deps(const std::filesystem::path& packages, std::string_view archive);
alldep_list read_meta_alldeps(const std::filesystem::path& packages, std::string_view archive);

// Dependency records by archive path: the index's copies first (first entry
// wins), then records read from cached archives as they are asked for. Built
// once per command; the index it was built from must outlive it.
class meta_lookup {
public:
    meta_lookup(const std::vector<repository_entry>& entries, std::filesystem::path packages);

    meta_lookup(const meta_lookup&) = delete;
    meta_lookup& operator=(const meta_lookup&) = delete;

    // The archive's direct dependencies (an unreadable archive has none).
    std::vector<std::string> direct_dependencies(std::string_view archive);

    // Adds everything the archive needs to `needed`: its all-dependency list,
    // or its direct dependencies when that list is empty.
    void needed_archives(std::string_view archive, std::set<std::string, std::less<>>& needed);

private:
    std::filesystem::path packages_;
    std::unordered_map<std::string, const dep_list*, path_hash, std::equal_to<>> deps_;
    std::unordered_map<std::string, const alldep_list*, path_hash, std::equal_to<>> alldeps_;
    // Records read from archives; a deque keeps their addresses stable.
    std::deque<dep_list> loaded_deps_;
    std::deque<alldep_list> loaded_alldeps_;
};

}  // namespace tessary::install
