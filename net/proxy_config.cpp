/*
 * Turns proxy settings from the environment or from Windows into a rule set, and answers from it
 * which proxy, if any, a request to a given host uses. A rule set is built once by one of the
 * static factories, which pass the chosen URL to the parser and store either the parsed server or
 * the reason it was refused. A refused URL is therefore not an error while the rules are built; it
 * surfaces when a host that needs the proxy is looked up. The two bypass lists have different
 * syntaxes and separate matchers, which share the list splitter and the case-insensitive
 * comparison.
 */
#include "net/proxy_config.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace tessary::install {

namespace {

constexpr std::string_view http_scheme = "http://";

// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Calls `each` with every piece of `list` between separators, trimmed.
template <typename F>
void for_each_entry(std::string_view list, std::string_view separators, F each) {
    // `each` returns true to stop the walk. Any single character of `separators` ends an entry,
    // and entries empty after trimming are skipped, so "a; b" split at "; " gives just "a" and
    // "b".
    while (!list.empty()) {
        const auto end = list.find_first_of(separators);
        const std::string_view entry = trim(list.substr(0, end));
        if (!entry.empty() && each(entry)) return;
        if (end == std::string_view::npos) return;
        list.remove_prefix(end + 1);
    }
}

// Returns -1 for anything but a hex digit, which callers test before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be valid, otherwise the '%' is kept as it stands. "p%40ss"
        // becomes "p@ss" (4 * 16 + 0 = 64, '@'), while "100%" stays unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
    // below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// Parses literals only and never resolves a name; the error_code overload makes a host name yield
// nullopt instead of an exception.
std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(without_brackets(text)), ec);
    if (ec) return std::nullopt;
    return address;
}

// The address bytes, IPv4 as such and IPv6 in full.
std::vector<unsigned char> address_bytes(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

bool same_network(const boost::asio::ip::address& a, const boost::asio::ip::address& b, unsigned bits) {
    // Families are never converted into each other, so an IPv4-mapped IPv6 address does not match
    // an IPv4 network.
    if (a.is_v4() != b.is_v4()) return false;
    const auto x = address_bytes(a);
    const auto y = address_bytes(b);
    // A prefix longer than the address, such as /33 for IPv4, matches nothing. A prefix of 0 skips
    // the loop and matches every address of the family.
    if (bits > x.size() * 8) return false;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const unsigned mask = (0xffu << (8 - take)) & 0xffu;
        if ((x[i] & mask) != (y[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
    // An address host is compared only as an address; falling through to the suffix test would let
    // the entry "0.1" match 10.0.0.1.
    if (const auto address = ip_address(host)) {
        // Without "/bits" the full length is compared, which means an exact match.
        unsigned bits = address->is_v4() ? 32 : 128;
        std::string_view network = entry;
        if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
            network = entry.substr(0, slash);
            const std::string digits(entry.substr(slash + 1));
            // At most three digits keeps std::stoul from throwing; values too large for the family
            // are refused by same_network.
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
                return false;
            bits = static_cast<unsigned>(std::stoul(digits));
        }
        const auto wanted = ip_address(network);
        return wanted && same_network(*address, *wanted, bits);
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (same_text(entry, host)) return true;
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           same_text(host.substr(host.size() - entry.size()), entry);
}

// '*' stands for any run of characters; everything else matches itself, in any case.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
    // `star` is the position of the last '*' seen and `resume` the place in the text where its run
    // currently ends. On a mismatch the run grows by one character and matching restarts just
    // after the '*'. Only the last '*' needs retrying, so no recursion is needed.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, only trailing '*' may remain, since they can match an empty run.
    return p == pattern.size();
}

// A letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !text.empty() && letter(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
               return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

// An empty value counts as unset, so the next name is tried. `found` receives the name that
// supplied the value, for use in error messages.
const char* first_set(const std::function<const char*(const char*)>& lookup, std::initializer_list<const char*> names,
                      const char** found = nullptr) {
    for (const char* name : names) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') {
            if (found) *found = name;
            return value;
        }
    }
    return nullptr;
}

}  // namespace

std::string proxy_server::name() const { return std::string(http_scheme) + host + ":" + port; }

std::string proxy_server::bare_host() const { return std::string(without_brackets(host)); }

result<proxy_server> parse_proxy_url(std::string_view url) {
    url = trim(url);
    // Text before "://" that cannot be a scheme is the start of credentials
    // ("user:pa://ss@host"): no scheme was given.
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && is_scheme(url.substr(0, scheme_end))) {
        const std::string_view scheme = url.substr(0, scheme_end);
        if (!same_text(scheme, "http")) {
            return fail("unsupported proxy scheme " + std::string(scheme) + "://, only http:// proxies are supported");
        }
        url.remove_prefix(scheme_end + 3);
    }
    proxy_server proxy;
    // The credentials end at the last '@': a password may hold '/', '?', '#'
    // or '@' unescaped, and none of it may reach the resolver as a host.
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = url.substr(0, at);
        url.remove_prefix(at + 1);
        // Split at the first ':' before decoding, so an encoded ':' cannot move the boundary:
        // "u:a:b" gives user "u" and password "a:b". Without a ':' the password is empty, but the
        // ':' that Basic authentication requires is still added.
        const auto colon = userinfo.find(':');
        const std::string user = percent_decoded(userinfo.substr(0, colon));
        const std::string password =
            colon == std::string_view::npos ? std::string() : percent_decoded(userinfo.substr(colon + 1));
        proxy.authorization = "Basic " + base64(user + ":" + password);
    }
    // Everything from the first '/' on (a path, a trailing slash) is no concern of a proxy.
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    const auto close = authority.find(']');
    std::string_view port;
    // A bracketed literal is cut at its ']' because its own colons would confuse the port search:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == '[' && close != std::string_view::npos) {
        proxy.host = std::string(authority.substr(0, close + 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return fail("proxy URL has an invalid host");
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        proxy.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        // Only an IPv6 literal, in brackets, has a ':' in its host.
        if (proxy.host.find(':') != std::string::npos) return fail("proxy URL has an invalid host");
    }
    if (proxy.host.empty()) return fail("proxy URL has empty host");
    // With no port, or with a bare trailing ':', the default from proxy_server remains.
    if (!port.empty()) {
        // The length and digit tests must come first: they guarantee that std::stoul gets a short
        // number and cannot throw.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            return fail("proxy URL has an invalid port");
        }
        proxy.port = std::string(port);
    }
    return proxy;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
    // Only a list that is nothing but "*" matches every host; in "a,*" the star is compared as an
    // ordinary name.
    if (trim(list) == "*") return true;
    const std::string_view bare = without_brackets(host);
    bool matched = false;
    for_each_entry(list, ",", [&](std::string_view entry) {
        matched = no_proxy_entry_matches(entry, bare);
        return matched;
    });
    return matched;
}

bool windows_bypass_matches(std::string_view list, std::string_view host) {
    const std::string_view bare = without_brackets(host);
    bool matched = false;
    for_each_entry(list, "; ", [&](std::string_view entry) {
        if (same_text(entry, "<local>")) {
            // The ':' test keeps IPv6 literals, which have no dot, from counting as local names.
            matched = bare.find('.') == std::string_view::npos && bare.find(':') == std::string_view::npos;
        } else {
            // Both forms are tried so that an entry can name an IPv6 literal with or without its
            // brackets.
            matched = wildcard_matches(entry, bare) || wildcard_matches(entry, host);
        }
        return matched;
    });
    return matched;
}

proxy_rules proxy_rules::from_environment(const std::function<const char*(const char*)>& lookup) {
    proxy_rules rules;
    const char* source = nullptr;
    const char* url = first_set(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &source);
    if (url == nullptr) return rules;
    // A bad URL is recorded with its variable's name, and the no_proxy list is still read, because
    // for_host consults that list before reporting the failure.
    if (auto proxy = parse_proxy_url(url)) {
        rules.proxy_ = std::move(*proxy);
    } else {
        rules.unusable_ = proxy.error() + " (" + source + ")";
    }
    if (const char* no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"})) rules.no_proxy_ = no_proxy;
    return rules;
}

proxy_rules proxy_rules::from_windows_setting(std::string_view server, std::string_view bypass) {
    proxy_rules rules;
    std::string_view chosen = trim(server);
    if (chosen.find('=') != std::string_view::npos) {
        // One proxy per scheme: only the https entry concerns our requests.
        chosen = {};
        // The first https entry wins. If there is none, `chosen` stays empty and requests go
        // direct, even when an http entry exists.
        for_each_entry(server, "; ", [&](std::string_view entry) {
            const auto equals = entry.find('=');
            if (equals == std::string_view::npos || !same_text(entry.substr(0, equals), "https")) return false;
            chosen = trim(entry.substr(equals + 1));
            return true;
        });
    }
    if (chosen.empty()) return rules;
    if (auto proxy = parse_proxy_url(chosen)) {
        rules.proxy_ = std::move(*proxy);
    } else {
        rules.unusable_ = proxy.error() + " (Windows proxy setting)";
    }
    rules.bypass_ = std::string(bypass);
    return rules;
}

// A proxy variable that is set but unusable still selects the environment, so the mistake is
// reported rather than hidden by the system's setting. A no_proxy variable alone does not select
// it.
proxy_rules proxy_rules::current() {
    const auto lookup = [](const char* name) -> const char* { return std::getenv(name); };
    if (first_set(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) != nullptr) {
        return from_environment(lookup);
    }
    if (const auto system = read_system_proxy()) return from_windows_setting(system->server, system->bypass);
    return {};
}

result<std::optional<proxy_server>> proxy_rules::for_host(std::string_view host) const {
    if (!proxy_ && unusable_.empty()) return std::optional<proxy_server>();
    // The bypass lists are checked before the unusable setting, so hosts meant to go direct keep
    // working when the proxy URL is broken.
    if (!no_proxy_.empty() && no_proxy_matches(no_proxy_, host)) return std::optional<proxy_server>();
    if (!bypass_.empty() && windows_bypass_matches(bypass_, host)) return std::optional<proxy_server>();
    if (!unusable_.empty()) return fail(unusable_);
    return proxy_;
}

}  // namespace tessary::install
