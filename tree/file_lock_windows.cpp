// Whole-file locks on Windows: LockFileEx on a handle opened with CreateFileW.
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "common/file_system.hpp"
#include "tree/file_lock.hpp"

namespace tessary::install::details {

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that value marks an owner with
// nothing to close.
struct locked_file {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// Closing the handle drops the lock.
void locked_file_closer::operator()(locked_file* file) const noexcept {
    if (file->handle != INVALID_HANDLE_VALUE) ::CloseHandle(file->handle);
    delete file;
}

file_lock_attempt try_lock_file(const std::filesystem::path& path) {
    file_lock_attempt attempt;
    held_file_lock held(new locked_file);
    // Full sharing lets other processes open the file while it is locked, so contention shows up
    // at LockFileEx and not here. OPEN_EXISTING means a missing file is an error and is not
    // created.
    held->handle = ::CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held->handle == INVALID_HANDLE_VALUE) {
        attempt.error = std::system_category().message(static_cast<int>(::GetLastError()));
        return attempt;
    }
    OVERLAPPED whole_file{};
    // The zeroed OVERLAPPED starts the range at offset 0, and MAXDWORD in both length halves makes
    // it cover the file at any size.
    if (::LockFileEx(held->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole_file)) {
        attempt.lock = std::move(held);
        return attempt;
    }
    // Read straight after the failed call, before another call can replace the thread's last
    // error.
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) {
        attempt.busy = true;
    } else {
        attempt.error = std::system_category().message(static_cast<int>(code));
    }
    return attempt;
}

}  // namespace tessary::install::details
#endif
