/*
 * Runs a server program as a child process and leaves its PID with the caller; nothing is
 * remembered between calls. The caller takes a port from free_loopback_port, puts it in the
 * program's arguments and passes the same number to start_local_server, which forks, executes and
 * polls that port until a connection succeeds. stop_local_server ends and reaps the child, and
 * also cleans up when the start runs out of time.
 */
#include "tests/e2e/local_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tessary::install::e2e {

namespace {

bool accepts_connections(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("e2e setup failed: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose an unused port, which getsockname then reads back into `a`.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    if (!ok) throw std::runtime_error("e2e setup failed: free port");
    return ntohs(a.sin_port);
}

pid_t start_local_server(const std::vector<std::string>& argv, const std::filesystem::path& output,
                         std::uint16_t port) {
    std::vector<char*> args;
    // These pointers borrow argv's strings. The list is built before fork so that the child does
    // little more than system calls before execv.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out_path = output.string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("e2e setup failed: fork");
    if (pid == 0) {
        // A test process that dies without its destructors takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before the port, so a program that could not be executed (status 127) ends the
        // wait at once, already reaped, instead of after 10 s.
        if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
        if (accepts_connections(port)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop_local_server(pid);
    return -1;
}

void stop_local_server(pid_t& pid) {
    // kill would take 0 as the caller's whole process group and -1 as every process it may signal,
    // so neither may get past here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

}  // namespace tessary::install::e2e
