/*
 * Finds listed paths that would end up as one file where names ignore case. Both checks key a map
 * by a normalized path and take a refused insertion as a collision, stopping at the first one. The
 * maps point into the caller's lists, which must not change during a call.
 */
#include "repo/case_clash.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

#include "common/same_file.hpp"

namespace tessary::install::repo {

// An exact repeat fails too, within one list or across both. "bin/A" and "Bin/a" share the key
// "bin/a"; the smaller spelling is named first, whichever was listed first.
status check_case_clash(const std::vector<std::string>& first, const std::vector<std::string>& second,
                        const std::string& message) {
    std::map<std::string, const std::string*> folded;
    for (const auto* list : {&first, &second}) {
        for (const auto& path : *list) {
            std::string key = path;
            // Taking unsigned char matters: tolower is undefined for the negative values a plain
            // char can hold.
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            auto [it, added] = folded.emplace(key, &path);
            if (!added) return fail(message + std::min(*it->second, path) + ", " + std::max(*it->second, path));
        }
    }
    return {};
}

status check_windows_spellings(const std::vector<listed_paths>& lists) {
    struct first_seen {
        std::string exact;  // the spelling, "." and repeated separators left out
        const std::string* path;
        const std::string* archive;
    };
    std::unordered_map<std::string, first_seen> seen;
    for (const listed_paths& list : lists) {
        for (const std::string& path : *list.paths) {
            std::string exact = relative_key(path, name_matching::exact);
            // `exact` is copied, not moved, because it is compared below. Comparing with the first
            // spelling is enough, since any different one ends the check.
            const auto [it, added] =
                seen.try_emplace(relative_key(path, name_matching::windows), first_seen{exact, &path, &list.archive});
            if (added || it->second.exact == exact) continue;
            return fail("archives list one file under two names on Windows: " + *it->second.path + " in " +
                        *it->second.archive + ", " + path + " in " + list.archive);
        }
    }
    return {};
}

}  // namespace tessary::install::repo
