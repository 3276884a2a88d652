/*
 * Runs one program to its end and returns its standard output and error as one text, with its exit
 * code. The child writes into a pipe that the parent drains until end of file, and only then is
 * the child waited for; waiting first could deadlock once the pipe is full. The caller is blocked
 * throughout, and the tick callback runs on its thread. A non-zero exit code is an ordinary
 * outcome, not a failure.
 */
#include "repo/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessary::install::repo {
namespace {

// Owns one descriptor, -1 meaning none. Copying is disabled because a second close could hit a
// descriptor that has since reused the number.
class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : fd_(fd) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class spawn_actions {
public:
    spawn_actions() { posix_spawn_file_actions_init(&actions_); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

result<process_outcome> run_program(const std::vector<std::string>& argv,
                                    const std::filesystem::path& working_dir,
                                    const while_running& meanwhile) {
    if (argv.empty()) return fail("no program to run");
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the new program; the duplicates
    // made on 1 and 2 do not inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail("cannot create pipe: " + std::string(std::strerror(errno)));
    file_descriptor read_end(pipe_fds[0]);
    file_descriptor write_end(pipe_fds[1]);

    spawn_actions actions;
    // The child performs these actions in the order added. Input from /dev/null gives a program
    // that reads it an immediate end of file.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);
    const std::string dir = working_dir.string();
    posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    // The parent's write end must be closed once the child has its own, or the read below would
    // never see end of file.
    write_end.reset();
    if (rc != 0) return fail("cannot run " + argv[0] + ": " + std::strerror(rc));

    process_outcome outcome;
    char buffer[4096];
    // Without a tick, -1 makes poll wait indefinitely.
    const int wait_ms = meanwhile.tick ? static_cast<int>(meanwhile.every.count()) : -1;
    for (;;) {
        pollfd readable{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        // Runs after each wake-up, so it can come more often than the interval while output is
        // arriving.
        if (meanwhile.tick) meanwhile.tick();
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file needs every copy of the write end closed, including those held by
            // processes the program started.
            break;
        }
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return fail("waiting for " + argv[0] + " failed");
    }
    // Exit codes are 0 to 255, so -1 unmistakably means the program did not exit normally, for
    // example when killed by a signal.
    outcome.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return outcome;
}

}  // namespace tessary::install::repo
