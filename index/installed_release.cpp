/*
 * Matches an index entry to an installed record in two passes, exact path first and then a scan in
 * list order, so an exact record wins even when another release stands before it.
 */
#include "index/installed_release.hpp"

#include <algorithm>

namespace tessary::install {

const installed_record* find_installed_for(const installed_list& list, const repository_entry& entry) {
    if (const auto* exact = find_installed(list, entry.path.text)) return exact;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const auto& r) { return is_release_of(r.path, entry); });
    return it == list.end() ? nullptr : &*it;
}

bool is_release_of(std::string_view record_path, const repository_entry& entry) {
    return is_release_path(record_path, entry.path.text, entry.name.text);
}

}  // namespace tessary::install
