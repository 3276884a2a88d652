#include "tree/item_path.hpp"

#include <string>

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

    std::size_t pos = 0;
    while (pos <= archive_path.size()) {
        std::size_t end = archive_path.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = archive_path.size();
        const std::string_view component = archive_path.substr(pos, end - pos);
        if (component == "..") return refuse();
        if (component.find('\0') != std::string_view::npos) return refuse();
        pos = end + 1;
    }
    // Components are separated by '/'; the text is UTF-8.
    std::u8string utf8(archive_path.begin(), archive_path.end());
    std::filesystem::path relative(utf8);
    relative.make_preferred();  // native separators in messages that print it
    if (relative.has_root_path()) return refuse();
    return relative;
}

}  // namespace tessary::install
