// A network link in user space, for benchmarks on loopback: forwards TCP
// connections from 127.0.0.1 to one upstream address, adding a one-way delay
// in each direction and capping each direction at a rate shared by all
// connections, as one access link would. The kernel's own link emulation is
// not available on every machine; this needs nothing but sockets and threads.
//
//   link_relay PORT_FILE UPSTREAM_PORT BITS_PER_SECOND RTT_MS
//
// Listens on an ephemeral port of 127.0.0.1, writes it to PORT_FILE once it
// accepts connections, and runs until it is killed.
//
// The model: bytes queue at the link's sender and leave one after the other
// at the rate (a first-in first-out queue shared by every connection, holding
// at most one round trip's worth, beyond which the sending side waits, as TCP
// would), then arrive half a round trip later. A new connection carries data
// one round trip after it was accepted, the time a TCP handshake takes. Not
// modelled: loss, congestion control, slow start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using nanoseconds = std::chrono::nanoseconds;

// One direction of the link, shared by every connection.
class link_direction {
public:
    link_direction(double bytes_per_second, nanoseconds max_backlog)
        : ns_per_byte_(1e9 / bytes_per_second), max_backlog_(max_backlog) {}

    // Puts `bytes` on the link once its queue has room; returns when they
    // have left the sender.
    clock_type::time_point send(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const clock_type::time_point now = clock_type::now();
            if (free_at_ - now <= max_backlog_) {
                free_at_ = std::max(free_at_, now) +
                           nanoseconds(static_cast<std::int64_t>(static_cast<double>(bytes) * ns_per_byte_));
                return free_at_;
            }
            const clock_type::time_point room = free_at_ - max_backlog_;
            lock.unlock();
            std::this_thread::sleep_until(room);
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    clock_type::time_point free_at_{};
    const double ns_per_byte_;
    const nanoseconds max_backlog_;
};

struct settings {
    link_direction* up = nullptr;    // client to server
    link_direction* down = nullptr;  // server to client
    nanoseconds one_way{};
    nanoseconds handshake{};
    std::size_t chunk = 16384;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The two sockets of one relayed connection, closed when both directions
// are done with them.
struct connection {
    int client = -1;
    int server = -1;
    ~connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// One direction of one connection: a reader that puts chunks on the link and
// a writer that hands them on when they arrive.
class pipe_direction {
public:
    pipe_direction(std::shared_ptr<connection> owner, int from, int to, link_direction& link,
                   nanoseconds one_way, clock_type::time_point not_before, std::size_t chunk)
        : owner_(std::move(owner)),
          from_(from),
          to_(to),
          link_(link),
          one_way_(one_way),
          not_before_(not_before),
          chunk_(chunk) {}

    void read_loop() {
        std::vector<char> buffer(chunk_);
        for (;;) {
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const clock_type::time_point left = link_.send(static_cast<std::size_t>(n));
            std::unique_lock lock(mutex_);
            // A receiver that stops reading holds up its sender, not the relay's memory.
            room_.wait(lock, [&] { return queued_ < queue_cap || broken_; });
            if (broken_) break;
            queue_.push_back({std::max(left + one_way_, not_before_), std::string(buffer.data(), n), false});
            queued_ += static_cast<std::size_t>(n);
            ready_.notify_one();
        }
        std::lock_guard lock(mutex_);
        queue_.push_back({clock_type::now() + one_way_, {}, true});
        ready_.notify_one();
    }

    void write_loop() {
        for (;;) {
            item next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(next.arrives);
            if (next.end) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            if (!write_all(to_, next.bytes.data(), next.bytes.size())) {
                // The receiver is gone: stop the sender too.
                ::shutdown(from_, SHUT_RD);
                ::shutdown(to_, SHUT_WR);
                std::lock_guard lock(mutex_);
                broken_ = true;
                room_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            queued_ -= next.bytes.size();
            room_.notify_all();
        }
    }

private:
    static constexpr std::size_t queue_cap = std::size_t{16} << 20;
    struct item {
        clock_type::time_point arrives;
        std::string bytes;
        bool end = false;
    };

    std::shared_ptr<connection> owner_;
    const int from_;
    const int to_;
    link_direction& link_;
    const nanoseconds one_way_;
    const clock_type::time_point not_before_;
    const std::size_t chunk_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<item> queue_;
    std::size_t queued_ = 0;
    bool broken_ = false;
};

void start_direction(std::shared_ptr<pipe_direction> pipe) {
    std::thread([pipe] { pipe->read_loop(); }).detach();
    std::thread([pipe] { pipe->write_loop(); }).detach();
}

void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect_upstream(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

void relay(int client, std::uint16_t upstream, const settings& link) {
    const clock_type::time_point accepted = clock_type::now();
    auto pair = std::make_shared<connection>();
    pair->client = client;
    pair->server = connect_upstream(upstream);
    if (pair->server < 0) return;  // the client sees its connection closed
    no_delay(client);
    // Nothing arrives before the handshake is done and its first bytes have crossed.
    const clock_type::time_point usable = accepted + link.handshake + link.one_way;
    start_direction(std::make_shared<pipe_direction>(pair, pair->client, pair->server, *link.up, link.one_way,
                                                     usable, link.chunk));
    start_direction(std::make_shared<pipe_direction>(pair, pair->server, pair->client, *link.down, link.one_way,
                                                     usable, link.chunk));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: link_relay PORT_FILE UPSTREAM_PORT BITS_PER_SECOND RTT_MS\n");
        return 2;
    }
    const std::string port_file = argv[1];
    const auto upstream = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const double bits_per_second = std::strtod(argv[3], nullptr);
    const double rtt_ms = std::strtod(argv[4], nullptr);
    if (upstream == 0 || !(bits_per_second > 0) || !(rtt_ms >= 0)) {
        std::fprintf(stderr, "link_relay: bad arguments\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const nanoseconds rtt(static_cast<std::int64_t>(rtt_ms * 1e6));
    // The link's queue holds one round trip's worth, at least a millisecond's.
    const nanoseconds backlog = std::max<nanoseconds>(rtt, std::chrono::milliseconds(1));
    link_direction up(bits_per_second / 8, backlog);
    link_direction down(bits_per_second / 8, backlog);
    settings link;
    link.up = &up;
    link.down = &down;
    link.one_way = rtt / 2;
    link.handshake = rtt;
    // About a millisecond of the link per chunk, within 16 to 64 KiB.
    link.chunk = std::clamp<std::size_t>(static_cast<std::size_t>(bits_per_second / 8 / 1000), 16384, 65536);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("link_relay: listen");
        return 1;
    }
    {
        // Whole or not at all: the caller waits for this file.
        const std::string partial = port_file + ".part";
        std::ofstream(partial) << ntohs(address.sin_port) << '\n';
        if (std::rename(partial.c_str(), port_file.c_str()) != 0) {
            std::perror("link_relay: port file");
            return 1;
        }
    }
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("link_relay: accept");
            return 1;
        }
        relay(client, upstream, link);
    }
}
