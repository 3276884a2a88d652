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

#include "tests/support/scratch_dir.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install::e2e {

namespace {

using fixture7z::shell_quote;

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("e2e setup failed: " + what);
}

// The CA and the server certificate it signs, kept as files because nginx, OpenSSL and the clients
// all load them by path. Both expire after two days, so they are made anew for a process rather
// than stored.
struct tls_material {
    testing::scratch_dir dir;
    fs::path ca, cert, key;
    tls_material() {
        const fs::path d = dir.path();
        ca = d / "ca.pem";
        cert = d / "server.pem";
        key = d / "server.key";
        const std::string q = shell_quote(d.string());
        // Must exist before the signing command below, which reads it through -extfile. The URLs
        // name an IP address, so the certificate needs an IP entry in subjectAltName; clients
        // match against that.
        fixture7z::write_file(d / "server.ext",
                              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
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
    }
};

// The static is built once, on the first call, even when threads race for it. If building throws,
// the next call tries again.
const tls_material& tls() {
    static const tls_material material;
    return material;
}

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    must(s >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    must(ok, "free port");
    return ntohs(a.sin_port);
}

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

// The search resumes after the inserted digits: with port 8080, "a {PORT} b {PORT}" is replaced at
// 2, searched again from 6, and becomes "a 8080 b 8080". The text is a copy, so the caller's
// placeholders survive for another attempt with another port.
std::string replace_port(std::string text, std::uint16_t port) {
    const std::string p = std::to_string(port);
    for (std::size_t at = text.find("{PORT}"); at != std::string::npos; at = text.find("{PORT}", at + p.size()))
        text.replace(at, 6, p);
    return text;
}

}  // namespace

const fs::path& e2e_ca_file() { return tls().ca; }

nginx_server::nginx_server(fs::path workdir, std::vector<nginx_location> locations) : workdir_(std::move(workdir)) {
    // nginx creates the last directory of each temp path itself, but not the parents, nor the
    // directory of its logs.
    fs::create_directories(workdir_ / "logs");
    fs::create_directories(workdir_ / "temp");
    // Another process may take the probed port before nginx binds it: try again on a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start_once(locations)) return;
    }
    throw std::runtime_error("nginx did not start:\n" + error_log());
}

nginx_server::~nginx_server() { stop(); }

// One attempt on a fresh port. True means the port accepts connections; false means the child is
// gone and pid_ is -1, so the caller can simply try again.
bool nginx_server::start_once(const std::vector<nginx_location>& locations) {
    port_ = free_port();
    const std::string w = workdir_.string();
    // The order of the fields in log_format is what request_count and requests parse, so change
    // them together. nginx writes "-" for a request without a Range header, which keeps the number
    // of fields constant.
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
         << "    ssl_certificate " << tls().cert.string() << ";\n"
         << "    ssl_certificate_key " << tls().key.string() << ";\n";
    for (const nginx_location& l : locations) {
        // "= " matches that one URI only, otherwise the prefix matches everything below it. alias
        // replaces the matched prefix: with prefix /repo/ and directory /x, /repo/a.7z is read
        // from /x/a.7z, so such a prefix should end in a slash. Without a directory the directives
        // alone decide the answer.
        conf << "    location " << (l.exact ? "= " : "") << l.prefix << " {\n";
        if (!l.dir.empty()) conf << "      alias " << l.dir.string() << "/;\n";
        conf << "      " << replace_port(l.directives, port_) << "\n    }\n";
    }
    conf << "  }\n}\n";
    fixture7z::write_file(workdir_ / "nginx.conf", conf.str());

    const std::string conf_path = (workdir_ / "nginx.conf").string();
    const std::string error_path = (workdir_ / "logs" / "error.log").string();
    const std::string out_path = (workdir_ / "logs" / "nginx.out").string();
    // The parent-death signal set in the child fires when the thread that forked it ends, so a
    // server must be created on a thread that outlives its use.
    const pid_t child = ::fork();
    must(child >= 0, "fork");
    if (child == 0) {
        // A test process that dies without its destructors takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execl("/usr/sbin/nginx", "nginx", "-p", w.c_str(), "-c", conf_path.c_str(), "-e", error_path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = child;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // nginx exits by itself when it rejects the configuration or cannot bind. It is reaped
        // here, and pid_ is cleared so that stop does not signal a PID that may since belong to
        // another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void nginx_server::stop() {
    // Makes a second stop harmless, such as the destructor's after a failed start.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // SIGKILL cannot be ignored, so the blocking waitpid that follows returns and leaves no
        // zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string nginx_server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t nginx_server::request_count(std::string_view uri) const {
    std::ifstream log(workdir_ / "logs" / "access.log");
    std::size_t n = 0;
    std::string line;
    while (std::getline(log, line)) {
        // The space after the URI makes this a whole match: "/repo/a" does not count a line for
        // "/repo/a.7z". Every status counts, and a query string is part of the URI.
        if (line.compare(0, uri.size(), uri) == 0 && line.size() > uri.size() && line[uri.size()] == ' ') ++n;
    }
    return n;
}

std::vector<nginx_server::logged_request> nginx_server::requests(std::string_view uri) const {
    std::ifstream log(workdir_ / "logs" / "access.log");
    std::vector<logged_request> found;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string logged_uri;
        logged_request r;
        // For example, "/repo/a 206 100 bytes=0-99 7 2" is the second request on connection 7,
        // answered with 100 bytes. A line that does not parse in full is skipped.
        if (fields >> logged_uri >> r.status >> r.body_bytes_sent >> r.range >> r.connection >> r.connection_requests &&
            logged_uri == uri) {
            found.push_back(r);
        }
    }
    return found;
}

std::string nginx_server::error_log() const {
    std::ifstream in(workdir_ / "logs" / "error.log");
    std::ostringstream s;
    // A log that does not exist yet gives an empty string.
    s << in.rdbuf();
    return s.str();
}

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
    // Started last, since the thread uses listener_ at once. Clients may connect even before it
    // runs, as the socket is already listening.
    thread_ = std::thread([this] { serve(); });
}

header_flood_server::~header_flood_server() {
    // The order matters: the flag lets the thread leave its loop, and the listener is closed only
    // after the join, so that the thread never polls a descriptor already closed or reused.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string header_flood_server::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void header_flood_server::serve() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls().cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls().key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    // 9 + 65524 + 2 = 65535 bytes, one complete header line per write.
    const std::string line = "X-Flood: " + std::string(65536 - 12, 'a') + "\r\n";
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit is how soon an idle thread notices stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the handshake, so a client that rejects the certificate counts too.
        ++connections_;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char request[4096];
            // Takes in the request, whatever it asks for, before answering.
            SSL_read(ssl, request, sizeof request);
            const std::string status = "HTTP/1.1 200 OK\r\n";
            std::size_t sent = 0;
            bool open = SSL_write(ssl, status.data(), static_cast<int>(status.size())) > 0;
            // Whole lines are sent until the total reaches flood_bytes_: 1,000,000 takes 16 lines,
            // 1,048,560 bytes. The blank line that would end the headers is never sent, and a
            // failed write, as when the client hangs up, ends the flood early.
            while (open && sent < flood_bytes_ && !stopping_) {
                open = SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0;
                sent += line.size();
            }
        }
        // SSL_set_fd leaves the socket with its owner, so it is closed separately.
        SSL_free(ssl);
        ::close(c);
    }
    SSL_CTX_free(ctx);
}

}  // namespace tessary::install::e2e
