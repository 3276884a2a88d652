// The file seam on Windows: wide-character Win32 calls, GetLastError as the error.
#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system_native.hpp"

namespace tessary::install::native {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

HANDLE to_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool starts_with(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

std::wstring full_path(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0) return path;
        if (size < full.size()) {
            full.resize(size);
            return full;
        }
        full.resize(size);
    }
}

// Paths reach the wide calls as "\\?\" followed by an absolute path with
// backslashes only. That form is what Windows documents for paths past
// MAX_PATH (260) on every version; the alternative, a long-path-aware
// manifest, also needs a machine-wide registry setting that users cannot be
// assumed to have. The prefix turns the Win32 name rules off, so they are
// applied here: "." and ".." folded, and trailing dots and spaces dropped
// from every name, which keeps each path naming the file it names without
// the prefix.
std::wstring long_form(const std::filesystem::path& path) {
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    if (starts_with(text, L"\\\\?\\") || starts_with(text, L"\\\\.\\")) return text;
    const bool drive_absolute = text.size() >= 3 && text[1] == L':' && text[2] == L'\\';
    const bool unc = starts_with(text, L"\\\\");
    if (!drive_absolute && !unc) text = full_path(text);

    std::wstring out;
    std::size_t pos;
    if (starts_with(text, L"\\\\")) {
        // \\server\share\rest: the server and share stay as they are.
        const std::size_t server_end = text.find(L'\\', 2);
        const std::size_t share_end = server_end == std::wstring::npos ? server_end : text.find(L'\\', server_end + 1);
        out = L"\\\\?\\UNC\\" + text.substr(2, share_end == std::wstring::npos ? share_end : share_end - 2);
        pos = share_end == std::wstring::npos ? text.size() : share_end + 1;
    } else {
        out = L"\\\\?\\" + text.substr(0, 2);
        pos = std::min<std::size_t>(3, text.size());
    }
    std::vector<std::wstring> names;
    while (pos < text.size()) {
        std::size_t end = text.find(L'\\', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring name = text.substr(pos, end - pos);
        pos = end + 1;
        if (name == L"..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
    }
    out += L'\\';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += L'\\';
        out += names[i];
    }
    return out;
}

// The head of a symbolic link's reparse data; the SDK keeps the full
// declaration in a driver header.
struct symlink_reparse_data {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
    ULONG flags;
    // The name buffer follows.
};

}  // namespace

std::error_code create_file(const std::filesystem::path& path, creation mode, std::intptr_t& handle) {
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      mode == creation::exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    handle = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code open_to_read(const std::filesystem::path& path, std::intptr_t& handle) {
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    handle = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code open_to_continue(const std::filesystem::path& path, std::intptr_t& handle) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    if (!regular) {
        ::CloseHandle(file);
        return std::make_error_code(std::errc::invalid_argument);
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code read_file(std::intptr_t handle, void* bytes, std::size_t size, std::size_t& got) {
    DWORD read = 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(to_handle(handle), bytes, request, &read, nullptr)) return last_error();
    got = read;
    return {};
}

std::error_code write_file(std::intptr_t handle, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(to_handle(handle), next, request, &written, nullptr)) return last_error();
        next += written;
        size -= written;
    }
    return {};
}

// Payload files are flushed as they are closed here; there is nothing to start.
void start_writeback(std::intptr_t) {}

std::error_code flush_file(std::intptr_t handle) {
    return ::FlushFileBuffers(to_handle(handle)) ? std::error_code{} : last_error();
}

std::error_code close_file(std::intptr_t handle) {
    return ::CloseHandle(to_handle(handle)) ? std::error_code{} : last_error();
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? std::error_code{} : last_error();
}

std::error_code remove_path(const std::filesystem::path& path) {
    const std::wstring name = long_form(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return is_missing(::GetLastError()) ? std::error_code{} : last_error();
    // A directory link is removed as a directory; its target is left alone.
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(name.c_str())
                                                                       : ::DeleteFileW(name.c_str());
    return removed || is_missing(::GetLastError()) ? std::error_code{} : last_error();
}

std::error_code flush_directory(const std::filesystem::path&) {
    // NTFS journals its directory changes; there is no directory handle to flush.
    return {};
}

// Flushing a whole volume needs an administrator's handle to it, so each
// payload file is flushed as it is closed instead.
const bool flushes_whole_volume = false;

std::error_code flush_volume(const std::filesystem::path&) { return {}; }

std::error_code read_link(const std::filesystem::path& link, std::filesystem::path& target) {
    const HANDLE file = ::CreateFileW(long_form(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    std::vector<char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    const bool read = ::DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &size, nullptr);
    const std::error_code error = read ? std::error_code{} : last_error();
    ::CloseHandle(file);
    if (error) return error;

    symlink_reparse_data head;
    if (size < sizeof head) return std::make_error_code(std::errc::invalid_argument);
    std::memcpy(&head, buffer.data(), sizeof head);
    if (head.tag != IO_REPARSE_TAG_SYMLINK) return std::make_error_code(std::errc::invalid_argument);
    const std::size_t start = sizeof head + head.print_offset;
    if (start + head.print_length > size) return std::make_error_code(std::errc::invalid_argument);
    std::wstring name(head.print_length / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), buffer.data() + start, head.print_length);
    target = std::filesystem::path(name);
    return {};
}

std::error_code link_status(const std::filesystem::path& path, path_kind& kind) {
    const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!is_missing(::GetLastError())) return last_error();
        kind = path_kind::none;
        return {};
    }
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? path_kind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? path_kind::directory
                                                            : path_kind::file;
    return {};
}

bool is_in_use(const std::error_code& error) {
    if (error.category() != std::system_category()) return false;
    // A held file refuses removal and renaming with a sharing violation, and
    // renaming onto it, or removing a running program, with access denied.
    return error.value() == ERROR_SHARING_VIOLATION || error.value() == ERROR_LOCK_VIOLATION ||
           error.value() == ERROR_ACCESS_DENIED;
}

std::error_code make_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(long_form(path).c_str(), nullptr)) return {};
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
    return last_error();
}

std::error_code target_status(const std::filesystem::path& path, path_kind& kind) {
    const std::wstring name = long_form(path);
    DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return is_missing(::GetLastError()) ? std::error_code{} : last_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link stands for what it leads to, if anything.
        const HANDLE file = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return is_missing(::GetLastError()) ? std::error_code{} : last_error();
        BY_HANDLE_FILE_INFORMATION info{};
        const bool got = ::GetFileInformationByHandle(file, &info);
        const std::error_code error = got ? std::error_code{} : last_error();
        ::CloseHandle(file);
        if (error) return error;
        attributes = info.dwFileAttributes;
    }
    kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_kind::directory : path_kind::file;
    return {};
}

std::error_code list_directory(const std::filesystem::path& path, std::vector<std::filesystem::path>& names) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW((long_form(path) + L"\\*").c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
    } while (::FindNextFileW(search, &found));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    return code == ERROR_NO_MORE_FILES ? std::error_code{} : std::error_code{static_cast<int>(code), std::system_category()};
}

std::filesystem::path system_path(const std::filesystem::path& path) { return std::filesystem::path(long_form(path)); }

std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW((long_form(path) + L"\\*").c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    empty = true;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            empty = false;
            break;
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return {};
}

std::error_code regular_file_size(const std::filesystem::path& path, std::uint64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data))
        return is_missing(::GetLastError()) ? std::error_code{} : last_error();
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
        size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return {};
}

std::error_code identify(const std::filesystem::path& path, std::optional<file_identity>& identity) {
    // No access asked, so no sharing mode held by another process stands in the way.
    const HANDLE file = ::CreateFileW(long_form(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A name no file can have names none.
        return is_missing(code) || code == ERROR_INVALID_NAME ? std::error_code{} : last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(file, &info);
    const std::error_code error = got ? std::error_code{} : last_error();
    ::CloseHandle(file);
    if (error) return error;
    identity = file_identity{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return {};
}

namespace {

// The final path of an open file, as "\\?\C:\..." or "\\?\UNC\...".
std::error_code final_path(HANDLE file, std::wstring& name) {
    name.assign(MAX_PATH, L'\0');
    DWORD size = 0;
    for (;;) {
        size = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
        if (size == 0 || size < name.size()) break;
        name.resize(size);
    }
    if (size == 0) return last_error();
    name.resize(size);
    return {};
}

// The last name of `long_path` as its directory stores it (an 8.3 alias or
// another letter case gives the stored name), and whether it is a link or
// another reparse point.
std::error_code stored_name(const std::wstring& long_path, std::wstring& name, bool& reparse) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(long_path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    ::FindClose(find);
    name = data.cFileName;
    reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return {};
}

std::error_code resolve(const std::wstring& long_path, std::wstring& resolved) {
    const HANDLE file = ::CreateFileW(long_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    const std::error_code error = final_path(file, resolved);
    ::CloseHandle(file);
    if (!error || error.value() != ERROR_MORE_DATA) return error;
    // Wine answers only up to MAX_PATH characters: past that the parent is
    // resolved and the name as stored follows it. Where a link would lead
    // from here is not known, so a link stays unresolved (an error).
    const std::size_t cut = long_path.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut <= 7) return error;
    std::wstring name;
    bool reparse = false;
    if (auto failed = stored_name(long_path, name, reparse)) return failed;
    if (reparse) return error;
    if (auto failed = resolve(long_path.substr(0, cut), resolved)) return failed;
    resolved += L'\\';
    resolved += name;
    return {};
}

}  // namespace

std::error_code real_path(const std::filesystem::path& path, std::filesystem::path& resolved) {
    std::wstring name;
    if (auto error = resolve(long_form(path), name)) return error;
    // The answer comes as "\\?\C:\..." or "\\?\UNC\server\...": the callers
    // compare paths lexically, which the prefix confuses, and the calls here
    // put it back.
    if (starts_with(name, L"\\\\?\\UNC\\")) {
        name.replace(0, 8, L"\\\\");
    } else if (starts_with(name, L"\\\\?\\") && name.size() >= 6 && name[5] == L':') {
        name.erase(0, 4);
    }
    resolved = std::filesystem::path(name);
    return {};
}

}  // namespace tessary::install::native

#endif
