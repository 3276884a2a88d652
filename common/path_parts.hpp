#pragma once
// Splitting paths that come from indexes and archives into their parts.
#include <string_view>
#include <vector>

namespace tessary::install {

// The parts between separators, in order, empty ones included ("a//b/" gives
// "a", "", "b", ""; "" gives one empty part). '/' and '\' both separate,
// since such paths may come from either platform.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace tessary::install
