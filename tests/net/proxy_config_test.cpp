#include "net/proxy_config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tessary::install {
namespace {

TEST(ParseProxyUrl, ReadsTheFormsCurlAccepts) {
    struct parse_case {
        const char* url;
        const char* host;
        const char* port;
        const char* authorization;
    };
    const parse_case cases[] = {
        {"http://proxy.corp:3128", "proxy.corp", "3128", ""},
        {"http://proxy.corp:3128/", "proxy.corp", "3128", ""},
        {"proxy.corp:8080", "proxy.corp", "8080", ""},
        {"HTTP://proxy.corp", "proxy.corp", "1080", ""},
        {"http://[::1]:3128", "[::1]", "3128", ""},
        // "user:pass", with percent-escapes decoded first.
        {"http://user:pass@proxy:3128", "proxy", "3128", "Basic dXNlcjpwYXNz"},
        {"http://us%40er:p%3Ass@proxy:3128", "proxy", "3128", "Basic dXNAZXI6cDpzcw=="},
        {"http://user@proxy", "proxy", "1080", "Basic dXNlcjo="},
        // Unescaped delimiters in a password: the credentials run to the last
        // '@', and text before "://" that is no scheme belongs to them.
        {"alice:pa://ss@127.0.0.1:3128", "127.0.0.1", "3128", "Basic YWxpY2U6cGE6Ly9zcw=="},
        {"http://bob:12/cd@127.0.0.1:3128", "127.0.0.1", "3128", "Basic Ym9iOjEyL2Nk"},
        {"http://bob:x@y@proxy:3128/", "proxy", "3128", "Basic Ym9iOnhAeQ=="},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto proxy = parse_proxy_url(c.url);
        ASSERT_TRUE(proxy.ok()) << proxy.error();
        EXPECT_EQ(proxy->host, c.host);
        EXPECT_EQ(proxy->port, c.port);
        EXPECT_EQ(proxy->authorization, c.authorization);
        EXPECT_EQ(proxy->name(), std::string("http://") + c.host + ":" + c.port);
    }
}

TEST(ParseProxyUrl, RefusesWhatItCannotUseWithoutRepeatingTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"socks5://user:secret@proxy:1080", "unsupported proxy scheme socks5://, only http:// proxies are supported"},
        {"https://user:secret@proxy:443", "unsupported proxy scheme https://, only http:// proxies are supported"},
        {"http://user:secret@:3128", "proxy URL has empty host"},
        {"http://user:secret@proxy:99999", "proxy URL has an invalid port"},
        {"http://user:secret@proxy:31a8", "proxy URL has an invalid port"},
        {"a+b.c-d://user:secret@proxy:1", "unsupported proxy scheme a+b.c-d://, only http:// proxies are supported"},
        // Credentials without their '@' are no host.
        {"http://user:secret:3128", "proxy URL has an invalid host"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        const auto proxy = parse_proxy_url(url);
        ASSERT_FALSE(proxy.ok());
        EXPECT_EQ(proxy.error(), message);
    }
}

TEST(NoProxy, MatchesAsCurlDoes) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "pkg.EXAMPLE.com", true},
        {".example.com", "example.com", true},
        {".example.com", "pkg.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"other, example.com ,x", "pkg.example.com", true},
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "[::1]", true},
        {"fd00::/8", "[fd12::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"*.example.com", "pkg.example.com", false},  // no wildcards in curl's list
        {"", "example.com", false},
    };
    for (const auto& [list, host, matches] : cases) {
        SCOPED_TRACE(std::string(list) + " / " + host);
        EXPECT_EQ(no_proxy_matches(list, host), matches);
    }
}

TEST(WindowsBypass, MatchesWildcardsAndLocalNames) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*.corp.example", "pkg.corp.example", true},
        {"*.corp.example", "corp.example", false},
        {"10.*;192.168.*", "192.168.1.5", true},
        {"<local>", "intranet", true},
        {"<local>", "pkg.example.com", false},
        {"PKG.example.com", "pkg.Example.com", true},
        {"<local>;*.example.com", "127.0.0.1", false},
    };
    for (const auto& [list, host, matches] : cases) {
        SCOPED_TRACE(std::string(list) + " / " + host);
        EXPECT_EQ(windows_bypass_matches(list, host), matches);
    }
}

TEST(ProxyRules, EnvironmentVariablesInCurlsOrder) {
    using env = std::map<std::string, std::string>;
    struct rules_case {
        const char* name;
        env variables;
        const char* host;
        const char* expected;  // the proxy's name, "" for direct
    };
    const rules_case cases[] = {
        {"none", {}, "h", ""},
        {"lower case first", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "h", "http://a:1"},
        {"upper case", {{"HTTPS_PROXY", "http://b:2"}, {"ALL_PROXY", "http://c:3"}}, "h", "http://b:2"},
        {"all_proxy", {{"all_proxy", "http://c:3"}}, "h", "http://c:3"},
        {"empty is unset", {{"https_proxy", ""}, {"ALL_PROXY", "http://c:3"}}, "h", "http://c:3"},
        {"http_proxy is not for https", {{"http_proxy", "http://d:4"}}, "h", ""},
        {"no_proxy", {{"HTTPS_PROXY", "http://b:2"}, {"no_proxy", "h"}}, "h", ""},
        {"NO_PROXY", {{"HTTPS_PROXY", "http://b:2"}, {"NO_PROXY", "example.com"}}, "x.example.com", ""},
        {"no_proxy elsewhere", {{"HTTPS_PROXY", "http://b:2"}, {"NO_PROXY", "example.com"}}, "h", "http://b:2"},
    };
    for (const rules_case& c : cases) {
        SCOPED_TRACE(c.name);
        const proxy_rules rules = proxy_rules::from_environment([&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        });
        const auto chosen = rules.for_host(c.host);
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        EXPECT_EQ(chosen->has_value() ? (*chosen)->name() : "", c.expected);
    }

    // An unusable proxy fails every request it would carry, and names the variable.
    const proxy_rules broken = proxy_rules::from_environment([](const char* name) -> const char* {
        if (std::string(name) == "HTTPS_PROXY") return "socks5://u:secret@p:1";
        if (std::string(name) == "NO_PROXY") return "direct.example";
        return nullptr;
    });
    const auto refused = broken.for_host("h");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "unsupported proxy scheme socks5://, only http:// proxies are supported (HTTPS_PROXY)");
    EXPECT_TRUE(broken.for_host("direct.example").ok());
}

TEST(ProxyRules, WindowsSettingTakesItsHttpsEntry) {
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"proxy:8080", "", "h", "http://proxy:8080"},
        {"http=web:80;https=secure:8443;ftp=f:21", "", "h", "http://secure:8443"},
        {"http=web:80", "", "h", ""},
        {"proxy:8080", "*.corp;<local>", "pkg.corp", ""},
        {"proxy:8080", "*.corp;<local>", "intranet", ""},
        {"proxy:8080", "*.corp;<local>", "pkg.example.com", "http://proxy:8080"},
    };
    for (const auto& [server, bypass, host, expected] : cases) {
        SCOPED_TRACE(std::string(server) + " / " + bypass + " / " + host);
        const auto chosen = proxy_rules::from_windows_setting(server, bypass).for_host(host);
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        EXPECT_EQ(chosen->has_value() ? (*chosen)->name() : "", expected);
    }
}

}  // namespace
}  // namespace tessary::install
