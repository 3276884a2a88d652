// module_file_name on Linux: the target of /proc/self/exe.
#ifndef _WIN32
#include <unistd.h>

#include <vector>

#include "tree/module_path.hpp"

namespace tessary::install::details {

std::optional<std::filesystem::path> module_file_name() {
    std::vector<char> buffer(module_path_capacity);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a full buffer counts as failure. The test for -1
    // comes before the cast, which would turn it into a huge size.
    if (length <= 0 || static_cast<std::size_t>(length) >= module_path_capacity) return std::nullopt;
    // readlink writes no terminating NUL, so the length bounds the text.
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

}  // namespace tessary::install::details
#endif
