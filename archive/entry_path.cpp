/*
 * Checks an entry name in two steps, first narrowing it to ASCII and then rebuilding it part by
 * part, so that no component reaches the path without passing the checks.
 */
#include "archive/entry_path.hpp"

#include "common/path_parts.hpp"
#include "common/same_file.hpp"

namespace tessary::install {

std::string narrow_ascii_name(std::span<const std::uint16_t> name) {
    std::string out(name.size(), '\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A single such unit empties the whole result, so a caller tells failure from an empty
        // name by looking at the original.
        if (name[i] >= 128) return {};
        out[i] = static_cast<char>(name[i]);
    }
    return out;
}

result<std::filesystem::path> entry_relative_path(std::string_view name) {
    const auto unsafe = [&] { return fail("unsafe path in archive: " + std::string(name)); };
    if (name.empty()) return std::filesystem::path{};
    // A leading separator is a root on every platform we unpack on.
    if (name.front() == '/' || name.front() == '\\') return unsafe();
    std::filesystem::path relative;
    for (const std::string_view part : split_path(name)) {
        // Dropping these makes "a/./b" and "a//b" both a/b; a name of "." alone gives an empty
        // path.
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find(':') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return unsafe();
        // Windows opens a device for such a name, wherever it stands.
        if (native_name_matching == name_matching::windows && is_windows_device_name(part)) return unsafe();
        relative /= std::filesystem::path(std::string(part));
    }
    return relative;
}

bool is_top_level_meta(const std::filesystem::path& relative) {
    // "meta-x" matches, "meta-x/file" has a parent and does not.
    return !relative.has_parent_path() && relative.generic_string().starts_with("meta-");
}

}  // namespace tessary::install
