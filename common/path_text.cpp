/*
 * Copies the path's UTF-8 units from char8_t into a plain std::string.
 */
#include "common/path_text.hpp"

namespace tessary::install {

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tessary::install
