// run_process on POSIX: fork/exec, pipes and poll.
#ifndef _WIN32
#include "tests/support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessary::install::testing {
namespace {

// Owns both ends of a pipe. Close-on-exec removes the original descriptors from the new program,
// while the copies made by dup2 stay open. Otherwise the child would hold the write end of its own
// input and never see it end.
struct pipe_pair {
    int fd[2] = {-1, -1};
    pipe_pair() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) ::close(fd[0]);
        // The -1 makes a second close harmless and tells the poll loop that this end is done.
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");

    // The argument and environment arrays are built before the fork, as the child may not
    // allocate. They point into these strings, which must stay unchanged until execve.
    std::vector<std::string> env_strings = child_environment(options.environment);
    std::vector<char*> env_ptrs;
    for (std::string& s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> arg_strings = argv;
    std::vector<char*> arg_ptrs;
    for (std::string& s : arg_strings) arg_ptrs.push_back(s.data());
    arg_ptrs.push_back(nullptr);
    const std::string cwd = options.working_directory.string();

    if (!options.input.empty()) {
        // A child that exits before reading its input must not kill the test.
        static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
        (void)sigpipe_ignored;
    }
    pipe_pair in, out, err;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in.fd[0], 0);
        ::dup2(out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        // A failed chdir and a failed execve both show up as exit status 127.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    // The parent gives up the child's ends; with its own copy of a write end open, it would never
    // read an end of file.
    in.close_read();
    out.close_write();
    err.close_write();

    process_result result;
    std::size_t input_offset = 0;
    if (options.input.empty()) in.close_write();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    // Runs until both outputs are closed, not until the child exits. A grandchild that inherited
    // them can keep it going up to the deadline. Unsent input does not prolong it.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        std::vector<pollfd> fds;
        if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
        if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
        if (in.fd[1] >= 0) fds.push_back({in.fd[1], POLLOUT, 0});
        // Each poll waits only for what remains until the one deadline, so steady output cannot
        // extend the timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in.fd[1]) {
                // The child has closed its input; the rest is dropped, which is not an error.
                if (p.revents & (POLLERR | POLLHUP)) {
                    in.close_write();
                    continue;
                }
                const ssize_t n = ::write(p.fd, options.input.data() + input_offset, options.input.size() - input_offset);
                if (n > 0) input_offset += static_cast<std::size_t>(n);
                // Closing after the last byte is what lets a child reading to the end of its input
                // go on.
                if (n < 0 || input_offset >= options.input.size()) in.close_write();
                continue;
            }
            // Also reached on a hang-up without POLLIN: read hands over what is still buffered,
            // then returns 0, which closes this end.
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            std::string& sink = p.fd == out.fd[0] ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                if (p.fd == out.fd[0]) {
                    out.close_read();
                } else {
                    err.close_read();
                }
            }
        }
    }
    // Input may still be open if the child closed its outputs early; closing it keeps such a child
    // from waiting for more while waitpid waits for it.
    in.close_write();

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_status at -1.
    if (WIFEXITED(wstatus)) {
        result.exit_status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace tessary::install::testing
#endif
