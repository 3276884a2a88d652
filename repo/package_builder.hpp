#pragma once
// Turning a staging directory (laid out as it should appear in the
// installation tree) into a package archive NAME-VERSION-REVISION.7z.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

struct package_request {
    std::filesystem::path staging;
    std::filesystem::path repo_dir;  // where the archive goes and dependencies are found
    std::string name;
    std::string version;   // digits separated by single dots, e.g. 1.3.1
    std::string revision;  // decimal digits
    std::string artifact;
    std::string rule;
    std::string type;
    std::string category;
    std::string description;
    // Each an archive path in the repository, or NAME / NAME@VERSION meaning
    // the newest published release.
    std::vector<std::string> dependencies;
};

// The archive's path relative to the repository.
result<std::string> build_package(const package_request& request);

}  // namespace tessary::install::repo
