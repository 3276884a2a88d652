/*
 * Runs the two HTTPS servers the tests talk to on loopback: a real nginx started from a generated
 * configuration, and a small threaded server whose response headers never end. Both take their
 * certificates from one set of files, made with the openssl tool on first use and shared by the
 * whole process. What nginx served is learned from its access log, so the log format, the parsers
 * and the logging fence have to agree. Setup failures are thrown as exceptions.
 */
#include "tests/e2e/nginx_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/local_server.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::e2e {

namespace {

using fixture7z::shell_quote;

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("e2e setup failed: " + what);
}

// Creates every key and certificate in its constructor, inside a scratch directory it owns, so the
// paths are good only as long as the object lives. The plain chain is a CA and a server leaf; the
// second has an intermediate between root and leaf.
struct tls_material {
    testing::scratch_dir dir;
    fs::path ca, cert, key;
    tls_material() {
        const fs::path d = dir.path();
        ca = d / "ca.pem";
        cert = d / "server.pem";
        key = d / "server.key";
        const std::string q = shell_quote(d.string());
        // Both leaves are signed with this extension file. Clients connect by address, so the name
        // they check has to be an IP entry in subjectAltName.
        fixture7z::write_file(d / "server.ext",
                              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        must(fixture7z::run_quiet("(cd " + q +
                                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=tessary-e2e-ca"
                                  " -addext basicConstraints=critical,CA:TRUE"
                                  " -addext keyUsage=critical,keyCertSign,cRLSign)"),
             "CA certificate");
        must(fixture7z::run_quiet("(cd " + q +
                                  " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                  " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                                  " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                                  " -days 2 -extfile server.ext -out server.pem)"),
             "server certificate");
        // A second chain: root, intermediate, and a leaf that the server
        // sends without its intermediate.
        must(fixture7z::run_quiet("(cd " + q +
                                  " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n'"
                                  " > ca.ext"
                                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                  " -keyout chain-root.key -out chain-root.pem -days 2 -subj /CN=tessary-e2e-chain-root"
                                  " -addext basicConstraints=critical,CA:TRUE"
                                  " -addext keyUsage=critical,keyCertSign,cRLSign"
                                  " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                  " -keyout chain-inter.key -out chain-inter.csr -subj /CN=tessary-e2e-intermediate"
                                  " && openssl x509 -req -in chain-inter.csr -CA chain-root.pem -CAkey chain-root.key"
                                  " -CAcreateserial -days 2 -extfile ca.ext -out chain-inter.pem"
                                  " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                                  " -keyout chain-leaf.key -out chain-leaf.csr -subj /CN=127.0.0.1"
                                  " && openssl x509 -req -in chain-leaf.csr -CA chain-inter.pem -CAkey chain-inter.key"
                                  " -CAcreateserial -days 2 -extfile server.ext -out chain-leaf.pem)"),
             "certificate chain");
        chain_root = d / "chain-root.pem";
        chain_intermediate = d / "chain-inter.pem";
        chain_leaf = d / "chain-leaf.pem";
        chain_leaf_key = d / "chain-leaf.key";
    }
    fs::path chain_root, chain_intermediate, chain_leaf, chain_leaf_key;
};

// The function-local static is built once, on the first call from whichever thread comes first,
// and later callers share the same files. If the constructor throws, the next call tries again.
const tls_material& tls() {
    static const tls_material material;
    return material;
}

// The search resumes behind the inserted digits; 6 is the length of "{PORT}". With port 8080,
// "a{PORT}b" matches at 1, becomes "a8080b", and the next search starts at 5.
std::string replace_port(std::string text, std::uint16_t port) {
    const std::string p = std::to_string(port);
    for (std::size_t at = text.find("{PORT}"); at != std::string::npos; at = text.find("{PORT}", at + p.size()))
        text.replace(at, 6, p);
    return text;
}

}  // namespace

const fs::path& e2e_ca_file() { return tls().ca; }
const fs::path& e2e_chain_root_file() { return tls().chain_root; }
const fs::path& e2e_chain_intermediate_file() { return tls().chain_intermediate; }

// Returns only once nginx accepts connections. When all five attempts fail it throws, and the
// destructor does not run then; start_local_server has already stopped each server that never
// listened.
nginx_server::nginx_server(fs::path workdir, std::vector<nginx_location> locations, certificate served)
    : workdir_(std::move(workdir)), leaf_only_(served == certificate::leaf_without_intermediate) {
    fs::create_directories(workdir_ / "logs");
    fs::create_directories(workdir_ / "temp");
    // Another process may take the probed port before nginx binds it: try again on a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start_once(locations)) return;
    }
    throw std::runtime_error("nginx did not start:\n" + error_log());
}

nginx_server::~nginx_server() { stop(); }

// Each call picks a new port and rewrites nginx.conf for it, so nothing from a failed attempt's
// configuration carries over. False means that nginx exited or never listened.
bool nginx_server::start_once(const std::vector<nginx_location>& locations) {
    port_ = free_loopback_port();
    const std::string w = workdir_.string();
    // The order of the log_format fields is a contract: requests() extracts them in that order,
    // and request_count() and await_log() rely on the URI coming first with a space after it. The
    // temp paths keep nginx's scratch files inside the work directory instead of its built-in
    // locations.
    std::ostringstream conf;
    // One process, in the foreground, so that its PID is the whole server.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << w << "/logs/nginx.pid;\n"
         << "error_log " << w << "/logs/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format e2e '$request_uri $status $body_bytes_sent $http_range $connection $connection_requests';\n"
         << "  access_log " << w << "/logs/access.log e2e;\n"
         << "  client_body_temp_path " << w << "/temp/body;\n"
         << "  proxy_temp_path " << w << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << w << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << w << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << w << "/temp/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    server_name 127.0.0.1;\n"
         << "    ssl_certificate " << (leaf_only_ ? tls().chain_leaf : tls().cert).string() << ";\n"
         << "    ssl_certificate_key " << (leaf_only_ ? tls().chain_leaf_key : tls().key).string() << ";\n";
    // Answers the marker requests of await_log(), whatever locations the test asks for.
    conf << "    location = /__logged { return 204; }\n";
    for (const nginx_location& l : locations) {
        conf << "    location " << (l.exact ? "= " : "") << l.prefix << " {\n";
        // The slash added here pairs with a prefix ending in one: with prefix /repo/ and directory
        // /w/repo, /repo/a.7z is read from /w/repo/a.7z. With an empty dir the directives alone
        // decide the answer.
        if (!l.dir.empty()) conf << "      alias " << l.dir.string() << "/;\n";
        // Directives can name the server's own port only as {PORT}, since it is chosen anew for
        // each attempt.
        conf << "      " << replace_port(l.directives, port_) << "\n    }\n";
    }
    conf << "  }\n}\n";
    fixture7z::write_file(workdir_ / "nginx.conf", conf.str());

    const std::string conf_path = (workdir_ / "nginx.conf").string();
    const std::string error_path = (workdir_ / "logs" / "error.log").string();
    // The -e option sets the error log before the configuration is read, so complaints about the
    // configuration itself also reach the file that error_log() returns.
    pid_ = start_local_server({"/usr/sbin/nginx", "-p", w, "-c", conf_path, "-e", error_path},
                              workdir_ / "logs" / "nginx.out", port_);
    return pid_ > 0;
}

void nginx_server::stop() { stop_local_server(pid_); }

std::string nginx_server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// nginx writes a request's log line after its last byte went out, so a
// client may have its answer, and have exited, before the line is there. A
// request of our own, answered by the same single process after those, is
// logged after them: once its line is in, theirs are.
void nginx_server::await_log() const {
    // The log keeps earlier markers, so each call needs a new number; a repeated one would be
    // found at once and prove nothing. The query string is part of $request_uri but not of
    // location matching, so /__logged still answers.
    const std::string mark = "/__logged?" + std::to_string(++fences_);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    must(fd >= 0, "socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A client context does not verify the peer by default, so this works with either served
    // certificate and needs no CA file.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    bool asked = false;
    if (ssl != nullptr && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        // With HTTP/1.0 and no keep-alive header nginx closes the connection after its answer,
        // which is what ends the read loop below.
        const std::string request = "GET " + mark + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        asked = SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
        char answer[512];
        while (asked && SSL_read(ssl, answer, sizeof answer) > 0) {
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    // Checked only after the TLS objects and the socket are released, so throwing here leaks
    // nothing.
    must(asked, "asking nginx on port " + std::to_string(port_));
    // The file is reopened on each poll to see new lines. Comparing the marker together with its
    // trailing space keeps /__logged?1 from matching the line of /__logged?12.
    const bool seen = wait_for([&] {
        std::ifstream log(workdir_ / "logs" / "access.log");
        std::string line;
        while (std::getline(log, line))
            if (line.compare(0, mark.size() + 1, mark + " ") == 0) return true;
        return false;
    });
    must(seen, "nginx logging " + mark);
}

// Counts requests of any status. The space after the URI must follow directly, so /repo/a does not
// count /repo/a.7z, nor the same path with a query string.
std::size_t nginx_server::request_count(std::string_view uri) const {
    await_log();
    std::ifstream log(workdir_ / "logs" / "access.log");
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line)) {
        if (line.compare(0, uri.size(), uri) == 0 && line.size() > uri.size() && line[uri.size()] == ' ') ++n;
    }
    return n;
}

// The line "/repo/a.7z 206 100 bytes=50- 7 2" gives status 206, 100 body bytes, range bytes=50-,
// and the second request on connection 7. Lines that do not parse in full are skipped; results
// keep the log's order.
std::vector<nginx_server::logged_request> nginx_server::requests(std::string_view uri) const {
    await_log();
    std::ifstream log(workdir_ / "logs" / "access.log");
    std::vector<logged_request> found;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string logged_uri;
        logged_request r;
        if (fields >> logged_uri >> r.status >> r.body_bytes_sent >> r.range >> r.connection >> r.connection_requests &&
            logged_uri == uri) {
            found.push_back(r);
        }
    }
    return found;
}

// Gives an empty string when the log cannot be opened, so it can be used in a failure message even
// if nginx never wrote one.
std::string nginx_server::error_log() const {
    std::ifstream in(workdir_ / "logs" / "error.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is listening before the thread starts, so a client may connect as soon as the constructor
// returns.
header_flood_server::header_flood_server(std::size_t flood_bytes) : flood_bytes_(flood_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    must(listener_ >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    must(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(listener_, 8) == 0,
         "flood listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag lets the loop end, the join waits for it, and only then is the
// listener closed, so the thread never polls a closed or reused descriptor.
header_flood_server::~header_flood_server() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string header_flood_server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Handles one connection at a time on the server's thread. A connection is counted when accepted,
// even if its TLS handshake then fails.
void header_flood_server::serve() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls().cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls().key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    // One header line is 9 + 65524 + 2 = 65535 bytes, ending included.
    const std::string line = "X-Flood: " + std::string(65536 - 12, 'a') + "\r\n";
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout is what lets an idle loop notice stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char request[4096];
            // One read takes in the request; its content does not matter, as the answer is the
            // same for any path.
            SSL_read(ssl, request, sizeof request);
            const std::string status = "HTTP/1.1 200 OK\r\n";
            std::size_t sent = 0;
            bool open = SSL_write(ssl, status.data(), static_cast<int>(status.size())) > 0;
            // Stops when a write fails, the amount is reached or the server is stopping, and never
            // sends the blank line that would end the headers. Only whole lines go out: for
            // 1,000,000 bytes, 15 lines make 983,025, so a 16th is sent.
            while (open && sent < flood_bytes_ && !stopping_) {
                open = SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0;
                sent += line.size();
            }
        }
        SSL_free(ssl);
        ::close(c);
    }
    SSL_CTX_free(ctx);
}

}  // namespace tessary::install::e2e
