// The memory ceiling on POSIX: fork, setrlimit(RLIMIT_AS) and a pipe back.
#ifndef _WIN32
#include "tests/support/memory_ceiling.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace tessary::install::testing {
namespace {

// The address space mapped now, from /proc; 0 where there is none.
std::uint64_t mapped_now() {
    // The first field of statm is the total program size in pages. A failed read leaves pages at
    // 0, and so the result; 2560 pages of 4096 bytes give 10 MiB.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

bool memory_ceiling_enforced() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

namespace {

std::string run_forked(std::optional<std::uint64_t> headroom, const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        if (headroom && memory_ceiling_enforced()) {
            // Measured in the child, whose mappings are a copy of the parent's, so the headroom
            // counts from the state at the fork and the parent stays unlimited.
            const rlim_t ceiling = mapped_now() + *headroom;
            const rlimit limit{ceiling, ceiling};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        }
        std::string text;
        try {
            text = work();
        } catch (...) {
            text = "exception";
        }
        // A pipe may take only part of a long text per call, so the rest is sent from where the
        // last write stopped.
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) _exit(4);
            at += static_cast<std::size_t>(n);
        }
        // Skips exit handlers and stdio buffers inherited from the parent, which would otherwise
        // run or be flushed twice.
        _exit(0);
    }
    // While the parent holds its own write end, read would never report the end of the text.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Emptied before waitpid: a text larger than the pipe's capacity would leave the child blocked
    // in write and the parent waiting for it.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    if (WIFSIGNALED(wstatus)) return "child ended by signal " + std::to_string(WTERMSIG(wstatus));
    if (WEXITSTATUS(wstatus) != 0) return "child exited with " + std::to_string(WEXITSTATUS(wstatus));
    return text;
}

}  // namespace

std::string run_within_memory(std::uint64_t headroom, const std::function<std::string()>& work) {
    return run_forked(headroom, work);
}

std::string run_in_child(const std::function<std::string()>& work) { return run_forked(std::nullopt, work); }

}  // namespace tessary::install::testing
#endif
