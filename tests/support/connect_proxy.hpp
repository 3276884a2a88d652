#pragma once
// A loopback HTTP proxy for tests that only tunnels: it answers CONNECT
// with 200 and relays bytes both ways, or refuses with a scripted answer.
// Every CONNECT is recorded with its Proxy-Authorization field.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::install::testing {

struct connect_request {
    std::string target;         // "host:port"
    std::string authorization;  // the Proxy-Authorization value, "" without one
};

// Proxy credentials as written before "@host:port" with a password that
// holds "://" or '/' unescaped, a wrong password in the same form, and the
// Proxy-Authorization the right one gives.
struct awkward_credentials {
    std::string written;
    std::string wrong;
    std::string authorization;
};
inline const std::vector<awkward_credentials> credentials_with_unescaped_delimiters{
    {"alice:pa://ss", "alice:wrong://ss", "Basic YWxpY2U6cGE6Ly9zcw=="},
    {"http://bob:12/cd", "http://bob:13/cd", "Basic Ym9iOjEyL2Nk"},
};

class connect_proxy {
public:
    connect_proxy();
    ~connect_proxy();
    connect_proxy(const connect_proxy&) = delete;
    connect_proxy& operator=(const connect_proxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // Only CONNECTs with this Proxy-Authorization value are let through;
    // others get 407.
    void require_authorization(std::string value);
    // Every CONNECT gets this status line's answer, e.g. "403 Forbidden".
    void refuse_with(std::string status_line);

    std::vector<connect_request> requests() const;

private:
    void accept_loop();
    void serve(int client);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::optional<std::string> required_authorization_;
    std::optional<std::string> refusal_;
    std::vector<connect_request> requests_;
    std::vector<int> open_;  // sockets to shut down on destruction
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;
};

}  // namespace tessary::install::testing
