#pragma once
// The four metadata files every package archive carries at its top level,
// read straight out of the cached archive. The read_meta_* functions throw
// std::runtime_error with the message; the rest never throw for missing or
// broken files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::install {

inline constexpr std::string_view meta_info_name = "meta-info.json";
inline constexpr std::string_view meta_deps_name = "meta-deps.json";
inline constexpr std::string_view meta_alldeps_name = "meta-alldeps.json";
inline constexpr std::string_view meta_files_name = "meta-files.txt";

// The bytes of one entry of {packages}/{archive}. Throws "archive not found:
// <archive>" when nothing is cached there, the reader's message (or "meta
// extract failed") when the entry cannot be read. An archive path that would
// lead outside the cache is refused with the cache's own message.
std::string read_meta_entry(const std::filesystem::path& packages, std::string_view archive,
                            std::string_view entry);

// The lines of meta-files.txt as parse_file_list gives them; an invalid list
// throws its message.
std::vector<std::string> read_meta_files(const std::filesystem::path& packages, std::string_view archive);

}  // namespace tessary::install
