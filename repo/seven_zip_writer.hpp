#pragma once
// Writing 7z archives. The decoder the installer links has no writer, so the
// publisher runs the 7-Zip command-line program (7zz, or $TESSARY_7ZZ).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "repo/child_process.hpp"

namespace tessary::install::repo {

// How files are packed. Every way is plain LZMA2 (behind 7zz's branch
// filters for machine code), which any reader of the format decodes.
enum class packing {
    whole,         // one stream: the metadata files, index.7z
    // Starting afresh every payload_part_size bytes, so that the installer
    // decodes the parts on all cores, with the files ordered by type and then
    // by name, so that like files share a part wherever they lie.
    in_parts,
    // Programs and libraries, a block of at most machine_code_window bytes
    // in one window: near-copies (a compiler's front ends, one tool under
    // two names) find each other only where the window holds both.
    machine_code,
};
inline constexpr const char* payload_part_size = "16m";
inline constexpr std::uint64_t machine_code_window = std::uint64_t{128} << 20;

// Adds `names` (relative to `base`, directories recursively) to `archive`,
// creating it when absent, at the highest level, leaving out the files of
// `excluded`. Entry names are stored relative to `base` with "/".
status add_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                 const std::vector<std::string>& names, const while_running& meanwhile = {},
                 packing how = packing::whole, const std::vector<std::string>& excluded = {});

// Adds just the files `files` (relative to `base`) in one block of their own.
status add_files_to_7z(const std::filesystem::path& archive, const std::filesystem::path& base,
                       const std::vector<std::string>& files, const while_running& meanwhile, packing how);

// Runs the program's own integrity test over every entry.
status test_7z(const std::filesystem::path& archive);

}  // namespace tessary::install::repo
