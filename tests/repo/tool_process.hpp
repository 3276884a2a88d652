/*
 * Starts a child process with pipes on its three standard streams, feeds it the optional input,
 * then collects both outputs until they close and reaps it. The steps depend on each other: the
 * parent drops its copies of the child's pipe ends before reading, and waits for the exit status
 * only after both outputs are drained.
 */
#pragma once
// Runs a program of the build from an argument vector with extra environment
// variables, and keeps its standard output and standard error apart.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tessary::install::repo_testing {

// An exit_code of -1 means the program did not start or did not exit normally; in the first case
// err holds a "cannot start" message.
struct tool_result {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// argv must hold at least the program name, which is looked up on PATH when it contains no slash.
inline tool_result run_tool(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra_env = {},
                            const std::filesystem::path& working_dir = {},
                            const std::string& input = {}) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec keeps the original descriptors out of the child, which is left with the dup2
    // copies on 0, 1 and 2. Otherwise it would hold the write end of its own input and never see
    // end of file.
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An inherited entry is dropped when extra_env has the same name, so the child sees one
        // value per name.
        if (!extra_env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken only once env_text is complete, since a growing vector may move its
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const std::string dir = working_dir.string();
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    // With empty input the write is skipped, and closing the pipe gives the child end of file at
    // once.
    if (rc == 0 && !input.empty()) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
        [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
    }
    ::close(in_pipe[1]);

    tool_result result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "cannot start " + argv[0];
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable because a closed pipe with nothing left may report
            // POLLHUP without POLLIN; the read then returns 0 and ends that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can continue alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string repo_tool() { return TESSARY_BINARY_DIR "/tessary-repo"; }

}  // namespace tessary::install::repo_testing
