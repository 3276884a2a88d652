#include "repo/case_clash.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace tessary::install::repo {

status check_case_clash(const std::vector<std::string>& first, const std::vector<std::string>& second,
                        const std::string& message) {
    std::map<std::string, const std::string*> folded;
    for (const auto* list : {&first, &second}) {
        for (const auto& path : *list) {
            std::string key = path;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            auto [it, added] = folded.emplace(key, &path);
            if (!added) return fail(message + std::min(*it->second, path) + ", " + std::max(*it->second, path));
        }
    }
    return {};
}

}  // namespace tessary::install::repo
