#pragma once
// Entry names a package may not carry because unpacking them would write over
// the tree's own bookkeeping: installed.list, the index pair, the lock, the
// kept file lists and anything under the package cache. The installer refuses
// them when unpacking, the publisher when packing, through this one rule.
#include <filesystem>
#include <string_view>

namespace tessary::install {

// How names are compared: byte for byte, or as Windows resolves them (any
// case, trailing dots and spaces of a component dropped).
enum class name_matching { exact, windows };

#ifdef _WIN32
inline constexpr name_matching native_name_matching = name_matching::windows;
#else
inline constexpr name_matching native_name_matching = name_matching::exact;
#endif

// Whether the relative path (its first component decides) names bookkeeping.
bool is_reserved_entry(const std::filesystem::path& relative, name_matching matching = native_name_matching);

}  // namespace tessary::install
