/*
 * Splits https URLs into host, port and request target, and builds new URLs by joining a path or
 * following a redirect. Everything works on the text alone and keeps no state. Parsing finds the
 * parts by their separators and does not check that a port is a number. Resolving a redirect does
 * not call the parser and may return a URL with another scheme, so its result has to go through
 * parse_https_url, which refuses anything but https.
 */
#include "net/url.hpp"

#include <vector>

namespace tessary::install {

namespace {

constexpr std::string_view https_scheme = "https://";

// Drops "." and ".." segments so a relative Location cannot produce a
// target the server has to interpret; a path that climbs above the root
// stays at the root.
std::string remove_dot_segments(std::string_view path) {
    // The kept segments are views into `path`. "/a/b/../c/." leaves a and c with the trailing
    // slash set, giving "/a/c/".
    std::vector<std::string_view> out;
    bool trailing_slash = false;
    std::size_t pos = 0;
    // The bound includes the end position so that a path ending in '/' yields one last empty
    // segment; pushing it keeps the slash, as in "/a/". Empty segments in the middle survive the
    // same way.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view segment = path.substr(pos, next - pos);
        const bool last = next == path.size();
        if (pos == 0 && segment.empty()) {
            // the leading slash
        } else if (segment == ".") {
            // A final "." or ".." names a directory, so the result must end in '/': "/a/b/.."
            // becomes "/a/".
            trailing_slash = last;
        } else if (segment == "..") {
            if (!out.empty()) out.pop_back();
            trailing_slash = last;
        } else {
            out.push_back(segment);
            trailing_slash = false;
        }
        pos = next + 1;
    }
    std::string result;
    for (std::string_view segment : out) {
        result += '/';
        result += segment;
    }
    if (result.empty() || trailing_slash) result += '/';
    return result;
}

}  // namespace

result<url_parts> parse_https_url(std::string_view url) {
    if (url.size() < https_scheme.size() || url.substr(0, https_scheme.size()) != https_scheme) {
        return fail("url must start with https://");
    }
    const std::string_view rest = url.substr(https_scheme.size());
    // Port "443" and target "/" are preset and stay when the URL names neither.
    url_parts parts;
    std::string_view authority = rest;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        parts.target = std::string(rest.substr(slash));
    }
    if (authority.empty()) return fail("url has empty host");

    // The last colon separates the port, but a bracketed literal is tried first because its
    // address has colons of its own.
    const auto colon = authority.rfind(':');
    const auto close = authority.find(']');
    if (authority.front() == '[' && close != std::string_view::npos &&
        (close + 1 == authority.size() || authority[close + 1] == ':')) {
        // A bracketed IPv6 literal, with or without a port after it.
        parts.host = std::string(authority.substr(0, close + 1));
        // For "[::1]:8443" the bracket closes at index 4, so the host is the first 5 characters
        // and the port starts at index 6.
        if (close + 1 < authority.size()) parts.port = std::string(authority.substr(close + 2));
    } else if (colon == std::string_view::npos || close != std::string_view::npos) {
        // Anything else with a ']' is no host we could reach: kept whole.
        parts.host = std::string(authority);
    } else {
        parts.host = std::string(authority.substr(0, colon));
        parts.port = std::string(authority.substr(colon + 1));
    }
    if (parts.host.empty() || parts.port.empty()) return fail("url has empty host");
    return parts;
}

std::string url_parts::bare_host() const {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string url_parts::authority() const { return port == "443" ? host : host + ":" + port; }

// No separator is added, so a base without a final '/' runs straight into the path. A path that is
// empty or only slashes returns the base alone.
std::string join_url(std::string_view base, std::string_view path) {
    const auto first = path.find_first_not_of('/');
    std::string joined(base);
    if (first != std::string_view::npos) joined += path.substr(first);
    return joined;
}

std::string resolve_location(std::string_view current, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    if (location.substr(0, 2) == "//") return "https:" + std::string(location);

    // The minimum keeps substr from throwing when `current` is shorter than the scheme.
    std::string_view rest = current.substr(std::min(current.size(), https_scheme.size()));
    std::string_view authority = rest;
    std::string_view path = "/";
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    // The base path ends before any query or fragment.
    path = path.substr(0, path.find_first_of("?#"));

    std::string target;
    // An empty or fragment-only reference stays on the current path, but the current query is
    // dropped.
    if (location.empty() || location.front() == '#') {
        target = std::string(path) + std::string(location);
    } else if (location.front() == '?') {
        target = std::string(path) + std::string(location);
    } else {
        // Query and fragment are set aside so that dots and slashes inside them are not taken for
        // path segments.
        const auto query = location.find_first_of("?#");
        const std::string_view loc_path = location.substr(0, query);
        const std::string_view suffix =
            query == std::string_view::npos ? std::string_view{} : location.substr(query);
        std::string merged;
        if (!loc_path.empty() && loc_path.front() == '/') {
            merged = std::string(loc_path);
        } else {
            // Everything after the last '/' of the current path is replaced: "c" seen from "/a/b"
            // merges to "/a/c".
            merged = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc_path);
        }
        target = remove_dot_segments(merged) + std::string(suffix);
    }
    return std::string(https_scheme) + std::string(authority) + target;
}

}  // namespace tessary::install
