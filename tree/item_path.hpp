#pragma once
// Archive paths come from the repository index, i.e. from the network; this
// turns one into a path that stays below the package cache, or refuses it.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install {

// The relative file-system path of an archive path (components separated by
// '/'). Refuses empty, absolute or rooted paths, drive prefixes and any ".."
// component ('\' counts as a separator too) with
// "refusing archive path outside the package cache: <path>".
result<std::filesystem::path> cache_relative_path(std::string_view archive_path);

}  // namespace tessary::install
