#pragma once
// Writing 7z archives. The decoder the installer links has no writer, so the
// publisher runs the 7-Zip command-line program (7zz, or $TESSARY_7ZZ).
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "repo/child_process.hpp"

namespace tessary::install::repo {

// How the files are packed: as one LZMA2 stream, or in blocks of
// payload_block_size that each start afresh, so that the installer can
// decode the blocks of a large payload on several threads at once.
enum class packing { whole, in_blocks };
inline constexpr const char* payload_block_size = "16m";

// Adds `names` (relative to `base`, directories recursively) to `archive`,
// creating it when absent, at the highest level. Entry names are stored
// relative to `base` with "/".
status add_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                 const std::vector<std::string>& names, const while_running& meanwhile = {},
                 packing how = packing::whole);

// Runs the program's own integrity test over every entry.
status test_7z(const std::filesystem::path& archive);

}  // namespace tessary::install::repo
