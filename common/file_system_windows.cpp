// The file seam on Windows: wide-character Win32 calls, GetLastError as the error.
#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/file_system_native.hpp"

namespace tessary::install::native {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

HANDLE to_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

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
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      mode == creation::exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    handle = reinterpret_cast<std::intptr_t>(file);
    return {};
}

std::error_code open_to_continue(const std::filesystem::path& path, std::intptr_t& handle) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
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

std::error_code flush_file(std::intptr_t handle) {
    return ::FlushFileBuffers(to_handle(handle)) ? std::error_code{} : last_error();
}

std::error_code close_file(std::intptr_t handle) {
    return ::CloseHandle(to_handle(handle)) ? std::error_code{} : last_error();
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? std::error_code{} : last_error();
}

std::error_code remove_path(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return is_missing(::GetLastError()) ? std::error_code{} : last_error();
    // A directory link is removed as a directory; its target is left alone.
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                                       : ::DeleteFileW(path.c_str());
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
    const HANDLE file = ::CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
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

}  // namespace tessary::install::native

#endif
