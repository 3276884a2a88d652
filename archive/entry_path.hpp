#pragma once
// Turning an archive entry name into a path under the destination. Names are
// untrusted: only relative ASCII paths that stay inside the destination pass.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install {

// The name narrowed unit by unit; empty when any unit is 128 or above.
std::string narrow_ascii_name(std::span<const std::uint16_t> name);

// The relative path of an ASCII entry name, "/" and "\" both separating.
// Refuses names that are absolute, rooted, carry a drive or stream (":"),
// contain a NUL or a ".." component, and on Windows those with a device
// name (CON, NUL, COM1, ...) as a component, naming the entry in the message.
result<std::filesystem::path> entry_relative_path(std::string_view name);

// Whether the relative path is a single component starting with "meta-":
// package metadata that is read from the archive but never unpacked.
bool is_top_level_meta(const std::filesystem::path& relative);

}  // namespace tessary::install
