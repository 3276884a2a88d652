#pragma once
// A real web server for end-to-end runs: nginx on 127.0.0.1 on a free port,
// TLS with a certificate for IP 127.0.0.1 signed by a throwaway CA made with
// the openssl tool, a private prefix and configuration, and its own process
// that the destructor stops by PID. Nothing of the system's nginx setup is
// read or touched.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::install::e2e {

namespace fs = std::filesystem;

// One `location` block. With `dir`, requests under `prefix` are served from
// that directory; `directives` go into the block as they are ("{PORT}" is
// replaced by the server's port).
struct nginx_location {
    std::string prefix;           // "/repo/"
    fs::path dir;                 // empty: no alias
    std::string directives;       // e.g. "limit_rate 1m;"
    bool exact = false;           // "location = prefix"
};

// The CA certificate of the throwaway CA; what SSL_CERT_FILE names for the installer.
const fs::path& e2e_ca_file();
// A second throwaway chain: its root, and the intermediate that signs the
// leaf of a server made with certificate::leaf_without_intermediate.
const fs::path& e2e_chain_root_file();
const fs::path& e2e_chain_intermediate_file();

// What the server presents: a leaf signed by the CA of e2e_ca_file(), or a
// leaf signed by the second chain's intermediate, which it leaves out.
enum class certificate { signed_by_ca, leaf_without_intermediate };

class nginx_server {
public:
    // `workdir` is private to this server (prefix, configuration, logs).
    nginx_server(fs::path workdir, std::vector<nginx_location> locations,
                 certificate served = certificate::signed_by_ca);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT" + path (path starts with '/').
    std::string url(std::string_view path) const;
    // Requests whose URI equals `uri`, from the access log, once every
    // request answered before the call is in it.
    std::size_t request_count(std::string_view uri) const;
    struct logged_request {
        int status = 0;
        std::uint64_t body_bytes_sent = 0;
        std::string range;  // the Range field, "-" without one
        std::uint64_t connection = 0;           // nginx's serial number of the connection
        std::uint64_t connection_requests = 0;  // which request on it this was, from 1
    };
    // Those requests as the access log has them, oldest first.
    std::vector<logged_request> requests(std::string_view uri) const;
    std::string error_log() const;
    void stop();

private:
    bool start_once(const std::vector<nginx_location>& locations);
    void await_log() const;

    fs::path workdir_;
    bool leaf_only_ = false;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    mutable std::uint64_t fences_ = 0;
};

// Answers every request with a status line and then an endless run of header
// fields, up to `flood_bytes` per connection or until the client hangs up:
// the one answer nginx cannot be made to give. Same CA as nginx_server.
class header_flood_server {
public:
    explicit header_flood_server(std::size_t flood_bytes);
    ~header_flood_server();
    header_flood_server(const header_flood_server&) = delete;
    header_flood_server& operator=(const header_flood_server&) = delete;

    std::string url(std::string_view path) const;
    std::size_t connections() const { return connections_; }

private:
    void serve();

    std::size_t flood_bytes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessary::install::e2e
