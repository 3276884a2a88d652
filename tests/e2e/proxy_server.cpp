/*
 * Writes a private tinyproxy configuration, runs the proxy on a probed loopback port and reads its
 * log back to count CONNECT requests. The constructor returns only once a start has succeeded, so
 * the URLs then name the port of that attempt. Counting depends on the log settings written at
 * startup.
 */
#include "tests/e2e/proxy_server.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/local_server.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::e2e {

proxy_server::proxy_server(fs::path workdir, proxy_options options) : workdir_(std::move(workdir)) {
    fs::create_directories(workdir_);
    // Another process may take the probed port first: try again on a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt picks a new port and rewrites the configuration; after five failures the
        // constructor throws.
        if (start_once(options)) return;
    }
    throw std::runtime_error("tinyproxy did not start:\n" + log());
}

proxy_server::~proxy_server() { stop(); }

bool proxy_server::start_once(const proxy_options& options) {
    port_ = free_loopback_port();
    std::ostringstream conf;
    // The Connect log level must stay: it makes tinyproxy write the request lines that connects()
    // counts.
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
         << "LogFile \"" << (workdir_ / "proxy.log").string() << "\"\nLogLevel Connect\n"
         << "PidFile \"" << (workdir_ / "proxy.pid").string() << "\"\n";
    // The credentials go in unquoted, so neither may contain whitespace.
    if (options.credentials) conf << "BasicAuth " << options.credentials->first << " " << options.credentials->second << "\n";
    for (const std::uint16_t port : options.connect_ports) conf << "ConnectPort " << port << "\n";
    fixture7z::write_file(workdir_ / "proxy.conf", conf.str());
    // -d: in the foreground, so that its PID is the whole proxy.
    pid_ = start_local_server({"/usr/bin/tinyproxy", "-d", "-c", (workdir_ / "proxy.conf").string()},
                              workdir_ / "proxy.out", port_);
    return pid_ > 0;
}

void proxy_server::stop() { stop_local_server(pid_); }

std::string proxy_server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string proxy_server::url(std::string_view user, std::string_view password) const {
    // Nothing is percent-encoded here: a password containing '@' must be passed as "%40".
    return "http://" + std::string(user) + ":" + std::string(password) + "@127.0.0.1:" + std::to_string(port_);
}

std::size_t proxy_server::connects(std::string_view target) const {
    std::istringstream lines(log());
    const std::string wanted = "CONNECT " + std::string(target) + " ";
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("]: Request ") != std::string::npos && line.find(wanted) != std::string::npos) ++n;
    }
    return n;
}

std::string proxy_server::log() const {
    std::ifstream in(workdir_ / "proxy.log");
    std::ostringstream s;
    s << in.rdbuf();
    std::ifstream out(workdir_ / "proxy.out");
    s << out.rdbuf();
    return s.str();
}

}  // namespace tessary::install::e2e
