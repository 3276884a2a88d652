/*
 * Cuts a path text at each separator into views of the caller's characters, which must outlive the
 * result.
 */
#include "common/path_parts.hpp"

namespace tessary::install {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // With <=, "a/" still gives its last empty part, at pos 2.
    while (pos <= path.size()) {
        std::size_t end = path.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

}  // namespace tessary::install
