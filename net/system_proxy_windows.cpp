// The system proxy on Windows: the current user's Internet Options, read
// from the registry where Windows keeps them (ProxyEnable, ProxyServer,
// ProxyOverride), which needs nothing beyond ADVAPI32. An automatic
// configuration script (PAC) is not run.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "net/proxy_config.hpp"

namespace tessary::install {

namespace {

constexpr wchar_t internet_settings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The first call only measures, the second converts into a string of exactly that size. Passing
// the length rather than -1 keeps a terminator out of the count. Empty text returns early because
// the API treats a zero length as an error; a failed conversion also yields an empty string.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

std::wstring read_text(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD bytes = 0;
    // This query only learns the type and the size in bytes; a missing value, a non-string type or
    // no data all read as empty text.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes == 0) {
        return {};
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS) {
        return {};
    }
    // The registry may store a string with or without its terminator, so trailing nulls are
    // stripped. 10 bytes give a buffer of 6 elements, 5 after this resize, and 4 characters once
    // one terminator is popped.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace

std::optional<system_proxy_setting> read_system_proxy() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, internet_settings, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD enabled = 0;
    DWORD type = 0;
    DWORD bytes = sizeof enabled;
    const bool on = RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled),
                                     &bytes) == ERROR_SUCCESS &&
                    type == REG_DWORD && enabled != 0;
    std::optional<system_proxy_setting> setting;
    if (on) {
        system_proxy_setting found{utf8(read_text(key, L"ProxyServer")), utf8(read_text(key, L"ProxyOverride"))};
        // A proxy switched on without a server text counts as no setting.
        if (!found.server.empty()) setting = std::move(found);
    }
    // Each path after the successful open comes through here, so an early return added above would
    // leak the key.
    RegCloseKey(key);
    return setting;
}

}  // namespace tessary::install
#endif
