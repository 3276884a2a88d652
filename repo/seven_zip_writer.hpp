#pragma once
// Writing 7z archives. The decoder the installer links has no writer, so the
// publisher runs the 7-Zip command-line program (7zz, or $TESSARY_7ZZ).
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "repo/child_process.hpp"

namespace tessary::install::repo {

// Adds `names` (relative to `base`, directories recursively) to `archive`,
// creating it when absent. Entry names are stored relative to `base` with "/".
status add_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                 const std::vector<std::string>& names, const while_running& meanwhile = {});

// Runs the program's own integrity test over every entry.
status test_7z(const std::filesystem::path& archive);

}  // namespace tessary::install::repo
