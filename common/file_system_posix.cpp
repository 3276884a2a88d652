// The file seam on POSIX systems: plain system calls, errno as the error.
#ifndef _WIN32

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_system_native.hpp"

namespace tessary::install::native {
namespace {

// Reads errno, so it has to run before any other call that could change it. The generic category
// lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The narrowing loses nothing: every handle given out here began as an int descriptor.
int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::error_code create_file(const std::filesystem::path& path, creation mode, std::intptr_t& handle) {
    // O_EXCL makes the open fail on any existing name, a dangling link included; O_TRUNC follows a
    // link and empties the file it leads to.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == creation::exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do {
        // The umask takes its bits out of 0666: with 022 a new file gets 0644.
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    handle = fd;
    return {};
}

// Unlike open_to_continue, this follows links and does not check what kind of file it opened.
std::error_code open_to_read(const std::filesystem::path& path, std::intptr_t& handle) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    handle = fd;
    return {};
}

std::error_code open_to_continue(const std::filesystem::path& path, std::intptr_t& handle) {
    int fd;
    do {
        // A link put in place of the file is refused, not written through;
        // a FIFO there must not keep the open waiting (it is refused below).
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    struct stat info {};
    std::error_code error;
    // Asking the descriptor rather than the path checks the very file that was opened, even if the
    // name has since been given to another.
    if (::fstat(fd, &info) != 0) {
        error = last_error();
    } else if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
    }
    // The error is already stored, so closing the descriptor cannot overwrite the errno it came
    // from.
    if (error) {
        ::close(fd);
        return error;
    }
    handle = fd;
    return {};
}

// One successful read, which may return fewer bytes than asked before the end of the file; only
// `got` == 0 means the end. On failure `got` is unchanged.
std::error_code read_file(std::intptr_t handle, void* bytes, std::size_t size, std::size_t& got) {
    ssize_t n;
    do {
        n = ::read(descriptor(handle), bytes, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    got = static_cast<std::size_t>(n);
    return {};
}

std::error_code write_file(std::intptr_t handle, const void* bytes, std::size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::write(descriptor(handle), next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The system may take only part of the bytes: if 4 of 10 are written, `next` moves on by 4
        // and the loop goes round for the other 6.
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::error_code flush_file(std::intptr_t handle) {
    return ::fsync(descriptor(handle)) == 0 ? std::error_code{} : last_error();
}

#ifdef __linux__
namespace {

// Starting a file's writeback submits its I/O there and then, which costs
// the thread that writes the payload as much as creating a small file: a
// thread of its own does it, on a copy of the descriptor, while files keep
// closing. When it falls behind, files are left to the final flush rather
// than held open.
class writeback_starter {
public:
    void hand(int fd) {
        {
            std::lock_guard lock(mutex_);
            if (no_thread_ || queue_.size() >= most_waiting) return;
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return;
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    ::close(copy);
                    no_thread_ = true;
                    return;
                }
                started_ = true;
            }
            queue_.push_back(copy);
        }
        waiting_.notify_one();
    }

private:
    static constexpr std::size_t most_waiting = 16;
    static constexpr std::chrono::milliseconds idle_for{50};

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Gone once idle, so no thread of it outlives the payload it served.
            if (!waiting_.wait_for(lock, idle_for, [&] { return !queue_.empty(); })) {
                started_ = false;
                return;
            }
            const int fd = queue_.front();
            queue_.pop_front();
            lock.unlock();
            (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<int> queue_;
    bool started_ = false;
    bool no_thread_ = false;  // none could be started: the final flush does it all
};

}  // namespace
#endif

void start_writeback(std::intptr_t handle) {
#ifdef __linux__
    // Never destroyed: its thread waits on it until the process ends.
    static writeback_starter* const starter = new writeback_starter;
    starter->hand(descriptor(handle));
#else
    (void)handle;
#endif
}

std::error_code close_file(std::intptr_t handle) {
    // After EINTR the descriptor is gone on Linux; closing again could hit another file.
    return ::close(descriptor(handle)) == 0 || errno == EINTR ? std::error_code{} : last_error();
}

// A link at `from` or `to` is itself renamed or replaced, not followed. Paths on different file
// systems fail with EXDEV.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

// std::remove unlinks files and links and calls rmdir for directories, so a directory that still
// has entries is an error.
std::error_code remove_path(const std::filesystem::path& path) {
    return std::remove(path.c_str()) == 0 || errno == ENOENT ? std::error_code{} : last_error();
}

std::error_code flush_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // The result is taken before close, which may change errno.
    const std::error_code error = ::fsync(fd) == 0 ? std::error_code{} : last_error();
    ::close(fd);
    return error;
}

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to this file.
const bool flushes_whole_volume = true;

std::error_code flush_volume(const std::filesystem::path& path) {
    // O_DIRECTORY means `path` must be a directory on the volume; a plain file fails with ENOTDIR.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
#ifdef __linux__
    // One flush of the file system costs far less than one per file of a
    // package that holds tens of thousands.
    const std::error_code error = ::syncfs(fd) == 0 ? std::error_code{} : last_error();
#else
    ::sync();
    // sync returns nothing, so there is no failure to pass on.
    const std::error_code error;
#endif
    ::close(fd);
    return error;
}

std::error_code read_link(const std::filesystem::path& link, std::filesystem::path& target) {
    std::error_code error;
    // On failure read_symlink returns an empty path, so `target` loses its earlier value.
    target = std::filesystem::read_symlink(link, error);
    return error;
}

std::error_code link_status(const std::filesystem::path& path, path_kind& kind) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR counts as nothing there: for "a/b" where "a" is a regular file, no "b" can
        // exist.
        if (errno != ENOENT && errno != ENOTDIR) return last_error();
        kind = path_kind::none;
        return {};
    }
    kind = S_ISREG(info.st_mode)   ? path_kind::file
           : S_ISDIR(info.st_mode) ? path_kind::directory
           : S_ISLNK(info.st_mode) ? path_kind::link
                                   : path_kind::other;
    return {};
}

// Removing or renaming an open file succeeds here, and neither call ever
// answers "text file busy": only a test's injected fault takes the in-use path.
bool is_in_use(const std::error_code& error) { return error == std::errc::text_file_busy; }

// The EEXIST from mkdir compares equal to std::errc::file_exists, so it needs no translation.
std::error_code make_directory(const std::filesystem::path& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? std::error_code{} : last_error();
}

std::error_code target_status(const std::filesystem::path& path, path_kind& kind) {
    struct stat info {};
    // With nothing there, or a dangling link, `kind` keeps the value the caller gave it; a loop of
    // links is an error (ELOOP).
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? std::error_code{} : last_error();
    kind = S_ISREG(info.st_mode) ? path_kind::file : S_ISDIR(info.st_mode) ? path_kind::directory : path_kind::other;
    return {};
}

std::error_code list_directory(const std::filesystem::path& path, std::vector<std::filesystem::path>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Names are appended in whatever order the directory yields them, after those already in
        // `names`; a failure midway leaves the ones read so far.
        if (name != "." && name != "..") names.emplace_back(name);
        // Adding a name may allocate and disturb errno, which would make a normal end look like a
        // failure.
        errno = 0;
    }
    const std::error_code error = errno != 0 ? last_error() : std::error_code{};
    ::closedir(dir);
    return error;
}

std::filesystem::path system_path(const std::filesystem::path& path) { return path; }

std::error_code directory_is_empty(const std::filesystem::path& path, bool& empty) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    // errno counts only if the loop ran to its end without finding an entry. After a read failure
    // `empty` is still true, so the error must be checked first.
    const std::error_code error = empty && errno != 0 ? last_error() : std::error_code{};
    ::closedir(dir);
    return error;
}

std::error_code regular_file_size(const std::filesystem::path& path, std::uint64_t& size) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? std::error_code{} : last_error();
    // `size` is written only for a regular file; otherwise the caller's value stays, so it should
    // start at 0.
    if (S_ISREG(info.st_mode)) size = static_cast<std::uint64_t>(info.st_size);
    return {};
}

// lstat gives a final link its own identity, while hard links to one file share theirs. With
// nothing there `identity` is left as passed in.
std::error_code identify(const std::filesystem::path& path, std::optional<file_identity>& identity) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? std::error_code{} : last_error();
    identity = file_identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return {};
}

std::error_code real_path(const std::filesystem::path& path, std::filesystem::path& resolved) {
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
    // Every part of the path must exist, or the call fails.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return last_error();
    resolved = real.get();
    return {};
}

}  // namespace tessary::install::native

#endif
