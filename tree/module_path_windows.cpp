// module_file_name on Windows: GetModuleFileNameW of the running executable.
#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "tree/module_path.hpp"

namespace tessary::install::details {

std::optional<std::filesystem::path> module_file_name() {
    std::vector<wchar_t> buffer(module_path_capacity);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A full buffer means the name was cut.
    if (length == 0 || length >= module_path_capacity) return std::nullopt;
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

}  // namespace tessary::install::details
#endif
