#include "tree/reserved_entry.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// The index pair's temporaries count too: a run that finds one takes it for
// an update cut short, and an update writes over it.
const std::vector<std::string>& bookkeeping_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (std::string_view name : {installed_list_name, index_archive_name, index_signature_name, lock_file_name,
                                      package_cache_name, file_lists_name})
            all.emplace_back(name);
        for (std::string_view name : {index_archive_name, index_signature_name})
            all.push_back(temporary_index_path(std::string(name)).generic_string());
        return all;
    }();
    return names;
}

// The first name of the path that the platform does not drop: "." nowhere,
// and on Windows no name made of dots and spaces alone ("...", ". "), which
// reaches the directory it stands in.
std::optional<std::filesystem::path> first_name(const std::filesystem::path& relative, name_matching matching) {
    for (const std::filesystem::path& part : relative) {
        const std::string text = part.generic_string();
        if (text.empty() || text == ".") continue;
        if (text != ".." && name_key(text, matching).empty()) continue;
        return part;
    }
    return std::nullopt;
}

}  // namespace

bool is_reserved_entry(const std::filesystem::path& relative, name_matching matching) {
    const std::optional<std::filesystem::path> first = first_name(relative, matching);
    if (!first) return false;
    const std::string key = name_key(first->generic_string(), matching);
    const std::vector<std::string>& names = bookkeeping_names();
    return std::find(names.begin(), names.end(), key) != names.end();
}

bookkeeping_guard::bookkeeping_guard(std::filesystem::path tree) : tree_(std::move(tree)) {
    for (const std::string& name : bookkeeping_names()) {
        std::optional<file_identity> identity;
        if (!identify(tree_ / name, identity) && identity) identities_.push_back(*identity);
    }
}

bool bookkeeping_guard::reserved(const std::filesystem::path& relative) {
    if (is_reserved_entry(relative)) return true;
    const std::optional<std::filesystem::path> first = first_name(relative, native_name_matching);
    if (!first) return false;
    const auto [known, added] = first_names_.try_emplace(first->native(), false);
    if (added) {
        std::optional<file_identity> identity;
        // A name that cannot be looked up is not let through.
        known->second = identify(tree_ / *first, identity) ||
                        (identity && std::find(identities_.begin(), identities_.end(), *identity) != identities_.end());
    }
    return known->second;
}

}  // namespace tessary::install
