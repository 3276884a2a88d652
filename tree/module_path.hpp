#pragma once
// The one platform call behind detect_root: the full path of the running
// executable. Each platform has its own source file beside this header:
// module_path_posix.cpp reads /proc/self/exe, module_path_windows.cpp calls
// GetModuleFileNameW into a 32768-character buffer.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace tessary::install::details {

// Paths of this many characters or more count as cut and fail.
inline constexpr std::size_t module_path_capacity = 0x8000;

// The executable's path as the system reports it (possibly relative), or
// nothing when it cannot be had or is 32768 characters or longer.
std::optional<std::filesystem::path> module_file_name();

}  // namespace tessary::install::details
