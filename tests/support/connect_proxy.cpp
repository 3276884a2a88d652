/*
 * Accepts loopback connections on one thread and gives each client a thread of its own, which
 * reads the request head, records it, then either refuses or connects to the target and copies
 * bytes between the two sockets. The mutex guards the scripted settings, the recorded requests and
 * the list of open sockets. Sockets stay open in that list until the destructor, which wakes
 * blocked threads by shutting the sockets down and closes them after the joins.
 */
#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessary::install::testing {

namespace {

// A send may take part of the bytes, so this loops until all are out. MSG_NOSIGNAL turns a write
// to a closed peer into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a header field in a raw request head, "" when absent.
std::string field(const std::string& head, const std::string& name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        const std::size_t colon = line.find(':');
        // strncasecmp compares just the first name.size() characters, so the colon position must
        // match too, or a longer field name with the same beginning would pass.
        if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            colon == name.size()) {
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            return line.substr(value);
        }
        at = end;
    }
    return "";
}

int connect_to(const std::string& target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays until either side closes; a close is passed on as a half-close.
void relay(int a, int b) {
    char buffer[65536];
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
        pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, 100) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // End-of-file from one side ends just that direction; the loop goes on until the other
            // has ended too.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                if (n < 0) return;
                continue;
            }
            if (!send_all(to, std::string(buffer, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

connect_proxy::connect_proxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zero port lets the kernel choose a free one, and getsockname() writes the choice back
    // into address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(listener_, 16) != 0) {
        throw std::runtime_error("connect_proxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

connect_proxy::~connect_proxy() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, which serve() still needs, and before the closes, so no tunnel
    // uses a descriptor number that has been given out again.
    for (std::thread& t : tunnels_) t.join();
    for (const int fd : open_) ::close(fd);
    ::close(listener_);
}

std::string connect_proxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void connect_proxy::require_authorization(std::string value) {
    std::lock_guard lock(mutex_);
    required_authorization_ = std::move(value);
}

void connect_proxy::refuse_with(std::string status_line) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(status_line);
}

std::vector<connect_request> connect_proxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void connect_proxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stopping_ when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        tunnels_.emplace_back([this, client] { serve(client); });
    }
}

void connect_proxy::serve(int client) {
    std::string head;
    char byte;
    // Reading single bytes stops exactly at the blank line, so the first tunnel bytes stay in the
    // socket for relay().
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(client, &byte, 1, 0) == 1) {
        head += byte;
    }
    const std::size_t space = head.find(' ');
    const std::size_t second = head.find(' ', space + 1);
    connect_request request;
    if (head.compare(0, 8, "CONNECT ") == 0 && second != std::string::npos) {
        request.target = head.substr(space + 1, second - space - 1);
        request.authorization = field(head, "Proxy-Authorization");
    }
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(mutex_);
        // A connection without a usable CONNECT is recorded too, with both fields empty; its empty
        // target then fails in connect_to().
        requests_.push_back(request);
        refusal = refusal_;
        // A scripted refusal wins over the authorization check.
        if (!refusal && required_authorization_ && request.authorization != *required_authorization_) {
            refusal = "407 Proxy Authentication Required";
        }
    }
    const int server = refusal ? -1 : connect_to(request.target);
    if (refusal || server < 0) {
        send_all(client, "HTTP/1.1 " + refusal.value_or("502 Bad Gateway") +
                             "\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    } else {
        {
            std::lock_guard lock(mutex_);
            open_.push_back(server);
        }
        if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, server);
    }
    ::shutdown(client, SHUT_RDWR);
}

}  // namespace tessary::install::testing
