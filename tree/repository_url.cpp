// Repository URL selection.
#include "tree/repository_url.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

std::string default_repository_url(std::string_view variant) {
    return "https://" + std::string(build_config::default_repo_host) +
           (variant == static_variant ? "/static/" : "/shared/");
}

// Each source is tested for presence, not content: getenv gives null only for an undefined
// variable, so an empty value ends the search and is returned.
std::string select_repository_url(const std::optional<std::string>& repo_option, std::string_view variant) {
    if (repo_option) return *repo_option;
    if (const char* any = std::getenv(repo_url_variable)) return any;
    // The other variant's variable is never consulted: for "static", a defined
    // TESSARY_REPO_URL_SHARED changes nothing.
    const char* specific = variant == static_variant ? repo_url_static_variable : repo_url_shared_variable;
    if (const char* value = std::getenv(specific)) return value;
    return default_repository_url(variant);
}

}  // namespace tessary::install
