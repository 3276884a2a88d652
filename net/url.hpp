#pragma once
// Splitting https URLs into what a connection needs, and joining repository
// URLs with relative file paths. Plain http is never accepted.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install {

struct url_parts {
    std::string host;           // exactly as written, brackets and case kept
    std::string port = "443";
    std::string target = "/";   // path, query and fragment, unseparated

    // The host as name resolution and certificates know it: an IPv6
    // literal without its brackets.
    std::string bare_host() const;
    // What the Host field carries: the host, with ":port" unless it is 443.
    std::string authority() const;
};

// "url must start with https://" or "url has empty host" on failure.
result<url_parts> parse_https_url(std::string_view url);

// base + path with every leading '/' of path dropped; base is used as is.
std::string join_url(std::string_view base, std::string_view path);

// The URL a redirect's Location leads to from `current` (an https URL).
// A Location with "://" is taken whole; anything else is a relative
// reference that keeps the current scheme and, unless it starts with "//",
// the current host and port.
std::string resolve_location(std::string_view current, std::string_view location);

}  // namespace tessary::install
