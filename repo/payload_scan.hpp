#pragma once
// The files a package installs, read from its staging directory and checked
// so that they unpack and uninstall cleanly in an installation tree.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

struct payload_listing {
    std::vector<std::string> top_level;  // names directly in the staging directory
    std::vector<std::string> files;      // every file, sorted
    // For meta-files.txt: every file, then every directory deepest first, so
    // removing the lines in order empties each directory before it is reached.
    std::vector<std::string> paths;
};

// Refuses symbolic links and special files, names the installer cannot unpack
// (non-ASCII, control characters, "\", two names differing only in case), and
// top-level names that belong to the tree itself ("meta-*", "packages",
// "installed.list", ".lock", "index.7z*").
result<payload_listing> scan_payload(const std::filesystem::path& staging);

}  // namespace tessary::install::repo
