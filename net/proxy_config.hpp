#pragma once
// Whether a request goes straight to its server or through an HTTP proxy
// (an HTTP CONNECT tunnel), as the environment or the system's setting says.
// The variables are read as curl reads them: https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY (the first that is set and not empty), with
// no_proxy / NO_PROXY naming the hosts that go direct. Credentials from a
// proxy URL never appear in any text meant to be shown.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessary::install {

struct proxy_server {
    std::string host;           // as written; an IPv6 literal keeps its brackets
    std::string port = "1080";  // curl's default for a proxy URL without one
    std::string authorization;  // the Proxy-Authorization value, empty without credentials

    // "http://host:port": how messages name the proxy, never with credentials.
    std::string name() const;
    std::string bare_host() const;
};

// "http://[user[:password]@]host[:port][/]", or the same without "http://";
// the credentials run to the last '@'. Only plain-HTTP proxies are
// supported. Errors never repeat the URL, which may hold a password: a
// refused scheme is named only when it has the form of one.
result<proxy_server> parse_proxy_url(std::string_view url);

// curl's no_proxy: names separated by commas (spaces around them ignored),
// "*" alone for every host; a name matches the host itself and the hosts
// below it in the domain tree (a leading '.' changes nothing); an IP address
// matches exactly, or with "/bits" a whole network. `host` as in a URL.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The Windows proxy-bypass list (Internet Options): entries separated by ';'
// with '*' wildcards, case-insensitive, and "<local>" for every host name
// without a dot.
bool windows_bypass_matches(std::string_view list, std::string_view host);

class proxy_rules {
public:
    // Requests go direct.
    proxy_rules() = default;

    // From the environment (`lookup` returns a variable's value or null).
    static proxy_rules from_environment(const std::function<const char*(const char*)>& lookup);
    // From a Windows proxy setting: the server text ("host:port", or
    // "http=...;https=host:port;...", of which the https entry counts) and
    // the bypass list.
    static proxy_rules from_windows_setting(std::string_view server, std::string_view bypass);
    // The environment of this process, else the system's setting.
    static proxy_rules current();

    // The proxy for a request to `host`, or none when it goes direct.
    // Fails when the setting names a proxy that cannot be used.
    result<std::optional<proxy_server>> for_host(std::string_view host) const;

private:
    std::optional<proxy_server> proxy_;
    std::string unusable_;  // why the proxy setting cannot be used
    std::string no_proxy_;  // curl's form
    std::string bypass_;    // the Windows form
};

// The system's own proxy setting where the platform has one: on Windows the
// current user's Internet Options (a proxy server that is switched on, and
// its bypass list); automatic configuration scripts are not read.
struct system_proxy_setting {
    std::string server;
    std::string bypass;
};
std::optional<system_proxy_setting> read_system_proxy();

}  // namespace tessary::install
