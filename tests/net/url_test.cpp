/*
 * Checks the text handling between a configured repository address and a file in the package
 * cache. URLs are split into host, port and target, archive paths are joined to a base, redirect
 * locations are resolved against the current URL, and archive paths are turned into relative cache
 * paths. The tests are mostly tables of input and exact result, error texts included, and need
 * neither network nor disk. They share no state, so they can run in any order.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include "tree/item_path.hpp"

namespace tessary::install {
namespace {

struct parse_case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
};

TEST(ParseHttpsUrl, SplitsAuthorityAndTarget) {
    const parse_case cases[] = {
        {"https://host", "host", "443", "/"},
        {"https://host:8443/a/b?c=d", "host", "8443", "/a/b?c=d"},
        {"https://[::1]", "[::1]", "443", "/"},
        {"https://[::1]:8443/x", "[::1]", "8443", "/x"},
        // A ']' anywhere else keeps the authority whole.
        {"https://h]:8443/x", "h]:8443", "443", "/x"},
        // Without a '/', the query stays in the authority.
        {"https://host?x=1", "host?x=1", "443", "/"},
        {"https://Example.COM/%41", "Example.COM", "443", "/%41"},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parts = parse_https_url(c.url);
        ASSERT_TRUE(parts.ok()) << parts.error();
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->target, c.target);
    }
}

TEST(ParseHttpsUrl, RefusesOtherSchemesAndEmptyHosts) {
    // The scheme is compared exactly, so capital letters are refused. An empty port after a colon
    // gets the same message as an empty host.
    const std::pair<const char*, const char*> cases[] = {
        {"http://host/", "url must start with https://"},
        {"HTTPS://host/", "url must start with https://"},
        {"https:/", "url must start with https://"},
        {"", "url must start with https://"},
        {"https://", "url has empty host"},
        {"https:///path", "url has empty host"},
        {"https://host:/x", "url has empty host"},
        {"https://:443/x", "url has empty host"},
        {"https://[::1]:/x", "url has empty host"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        const auto parts = parse_https_url(url);
        ASSERT_FALSE(parts.ok());
        EXPECT_EQ(parts.error(), message);
    }
}

TEST(ParseHttpsUrl, GivesTheHostFieldAndTheNameToResolve) {
    // Port 443 is the default and is left out of the authority, while 8443 stays. An IPv6 address
    // keeps its brackets in the authority but loses them in the name to resolve.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://h/x", "h", "h"},
        {"https://h:443/x", "h", "h"},
        {"https://h:8443/x", "h:8443", "h"},
        {"https://[::1]/x", "[::1]", "::1"},
        {"https://[::1]:8443/x", "[::1]:8443", "::1"},
    };
    for (const auto& [url, authority, bare] : cases) {
        SCOPED_TRACE(url);
        const auto parts = parse_https_url(url);
        ASSERT_TRUE(parts.ok()) << parts.error();
        EXPECT_EQ(parts->authority(), authority);
        EXPECT_EQ(parts->bare_host(), bare);
    }
}

// All leading slashes of the path go, and the base is used as it stands, so it must bring its own
// trailing slash. With an empty base the result is simply a relative path.
TEST(JoinUrl, LeavesExactlyTheBaseSeparator) {
    EXPECT_EQ(join_url("https://h/r/", "/a/b.7z"), "https://h/r/a/b.7z");
    EXPECT_EQ(join_url("https://h/r/", "a/b.7z"), "https://h/r/a/b.7z");
    EXPECT_EQ(join_url("https://h/r/", "///a"), "https://h/r/a");
    EXPECT_EQ(join_url("", "/a/b.7z"), "a/b.7z");
}

TEST(ResolveLocation, RelativeReferencesKeepSchemeHostAndPort) {
    // A relative path replaces the last segment: for /a/b/c and ../d the c is dropped, one step up
    // leaves /a/, and the result is /a/d. Steps above the root stop there. The old query never
    // survives. An http location comes back unchanged, and parse_https_url is what would refuse
    // it.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://h:8443/a/b.7z", "https://other/x", "https://other/x"},
        {"https://h:8443/a/b.7z", "http://other/x", "http://other/x"},
        {"https://h:8443/a/b.7z", "/x/y", "https://h:8443/x/y"},
        {"https://h:8443/a/b.7z?q=1", "c.7z", "https://h:8443/a/c.7z"},
        {"https://h:8443/a/b/c", "../d?v=2", "https://h:8443/a/d?v=2"},
        {"https://h:8443/a", "../../../etc", "https://h:8443/etc"},
        {"https://h:8443", "x", "https://h:8443/x"},
        {"https://h:8443/a/b", "//mirror:9000/m/b", "https://mirror:9000/m/b"},
        {"https://h:8443/a/b?old", "?new", "https://h:8443/a/b?new"},
    };
    for (const auto& [current, location, expected] : cases) {
        SCOPED_TRACE(std::string(current) + " + " + location);
        EXPECT_EQ(resolve_location(current, location), expected);
    }
}

TEST(CacheRelativePath, KeepsPathsInsideTheCache) {
    // Two dots count only as a whole path component, so a file name such as ..x.7z is accepted.
    for (const char* path : {"a.7z", "x86_64/pkg-1.0.7z", "a/./b.7z", "dir/..x.7z"}) {
        SCOPED_TRACE(path);
        const auto relative = cache_relative_path(path);
        ASSERT_TRUE(relative.ok()) << relative.error();
        EXPECT_FALSE(relative->has_root_path());
    }
    EXPECT_EQ(cache_relative_path("x86_64/pkg.7z").value(), std::filesystem::path("x86_64") / "pkg.7z");
}

TEST(CacheRelativePath, RefusesPathsThatLeaveTheCache) {
    // Backslashes and drive letters are refused on every platform, not just Windows. Any ..
    // component is enough, even in a\..\b.7z, which would resolve to a place inside the cache.
    for (const char* path : {"", "/etc/passwd", "\\evil.7z", "..", "../a.7z", "a/../../b.7z", "a\\..\\b.7z",
                             "a/..", "C:evil.7z", "c:\\x.7z"}) {
        SCOPED_TRACE(path);
        const auto relative = cache_relative_path(path);
        ASSERT_FALSE(relative.ok());
        EXPECT_EQ(relative.error(), std::string("refusing archive path outside the package cache: ") + path);
    }
}

}  // namespace
}  // namespace tessary::install
