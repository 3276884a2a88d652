#include "tree/reserved_entry.hpp"

#include <array>
#include <string>

#include "tree/layout.hpp"

namespace tessary::install {
namespace {

std::string windows_form(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

}  // namespace

bool is_reserved_entry(const std::filesystem::path& relative, name_matching matching) {
    if (relative.empty()) return false;
    std::string first = relative.begin()->generic_string();
    if (matching == name_matching::windows) first = windows_form(std::move(first));
    static constexpr std::array names{installed_list_name, index_archive_name, index_signature_name,
                                      lock_file_name,      package_cache_name, file_lists_name};
    for (std::string_view name : names) {
        if (first == name) return true;
    }
    return false;
}

}  // namespace tessary::install
