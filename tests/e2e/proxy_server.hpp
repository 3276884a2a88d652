#pragma once
// A real HTTP proxy for end-to-end runs: tinyproxy on 127.0.0.1 on a free
// port with a private configuration and log, in its own process that the
// destructor stops by PID. Nothing of the system's tinyproxy setup is read
// or touched.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::install::e2e {

namespace fs = std::filesystem;

struct proxy_options {
    // Basic credentials the proxy asks for.
    std::optional<std::pair<std::string, std::string>> credentials;
    // Ports CONNECT may reach; empty: any.
    std::vector<std::uint16_t> connect_ports;
};

class proxy_server {
public:
    proxy_server(fs::path workdir, proxy_options options = {});
    ~proxy_server();
    proxy_server(const proxy_server&) = delete;
    proxy_server& operator=(const proxy_server&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", or with "user:password@" before the host.
    std::string url() const;
    std::string url(std::string_view user, std::string_view password) const;
    // CONNECT requests the proxy logged for `target` ("host:port").
    std::size_t connects(std::string_view target) const;
    std::string log() const;
    void stop();

private:
    bool start_once(const proxy_options& options);

    fs::path workdir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tessary::install::e2e
