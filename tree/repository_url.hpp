#pragma once
// Where the repository URL of a run comes from, highest first:
// the --repo option when given (even empty), TESSARY_REPO_URL when defined
// (even empty), TESSARY_REPO_URL_STATIC / TESSARY_REPO_URL_SHARED for the
// variant when defined, else the built-in endpoint of the variant.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::install {

inline constexpr const char* repo_url_variable = "TESSARY_REPO_URL";
inline constexpr const char* repo_url_shared_variable = "TESSARY_REPO_URL_SHARED";
inline constexpr const char* repo_url_static_variable = "TESSARY_REPO_URL_STATIC";

// "https://" + build_config::default_repo_host + "/static/" for "static",
// "/shared/" for any other variant.
std::string default_repository_url(std::string_view variant);

// The selection above; reads the environment on every call, never fails.
std::string select_repository_url(const std::optional<std::string>& repo_option, std::string_view variant);

}  // namespace tessary::install
