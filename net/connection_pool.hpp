#pragma once
// Open connections kept between requests of one download call, by the
// server they reach. A request takes an idle connection to its server when
// there is one, else opens a new one; the pool keeps the count of open
// connections, idle and in use together, within its capacity by closing
// idle ones (the longest idle first) to make room. Destroying a connection
// closes it. Single-threaded, like the event loop that uses it.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace tessary::install {

template <typename Connection>
class connection_pool {
public:
    explicit connection_pool(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // The idle connection to `server` that was used last, or null. It counts
    // as in use until given back or closed.
    std::unique_ptr<Connection> lend(const std::string& server) {
        for (auto entry = idle_.rbegin(); entry != idle_.rend(); ++entry) {
            if (entry->server != server) continue;
            std::unique_ptr<Connection> connection = std::move(entry->connection);
            idle_.erase(std::next(entry).base());
            ++in_use_;
            return connection;
        }
        return nullptr;
    }

    // Before a new connection opens; it counts as in use from now on.
    void opening() {
        while (!idle_.empty() && in_use_ + idle_.size() >= capacity_) idle_.pop_front();
        ++in_use_;
    }

    // A connection in use that may carry another request.
    void give_back(std::string server, std::unique_ptr<Connection> connection) {
        --in_use_;
        idle_.push_back({std::move(server), std::move(connection)});
        while (in_use_ + idle_.size() > capacity_) idle_.pop_front();
    }

    // A connection in use was closed.
    void closed() { --in_use_; }

    std::size_t idle() const { return idle_.size(); }
    std::size_t open() const { return in_use_ + idle_.size(); }

private:
    struct idle_connection {
        std::string server;
        std::unique_ptr<Connection> connection;
    };
    std::size_t capacity_;
    std::size_t in_use_ = 0;
    std::deque<idle_connection> idle_;  // the longest idle first
};

}  // namespace tessary::install
