#include "tree/item_path.hpp"

#include <string>

#include "common/path_parts.hpp"

namespace tessary::install {

result<std::filesystem::path> cache_relative_path(std::string_view archive_path) {
    auto refuse = [&] {
        return fail("refusing archive path outside the package cache: " + std::string(archive_path));
    };
    if (archive_path.empty() || archive_path.front() == '/' || archive_path.front() == '\\') {
        return refuse();
    }
    // "C:x" names a drive on some systems; no archive path needs a colon there.
    if (archive_path.size() >= 2 && archive_path[1] == ':') return refuse();

    for (const std::string_view component : split_path(archive_path)) {
        if (component == "..") return refuse();
        if (component.find('\0') != std::string_view::npos) return refuse();
    }
    // Components are separated by '/'; the text is UTF-8.
    std::u8string utf8(archive_path.begin(), archive_path.end());
    std::filesystem::path relative(utf8);
    relative.make_preferred();  // native separators in messages that print it
    if (relative.has_root_path()) return refuse();
    return relative;
}

}  // namespace tessary::install
