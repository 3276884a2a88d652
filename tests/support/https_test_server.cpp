/*
 * Runs an HTTPS server on a loopback port that gives tests scripted answers, including broken,
 * stalled and delayed ones. Setting up answers fills a table of scripts keyed by request target,
 * and an accept thread hands each connection to a thread of its own, which records requests, picks
 * the next scripted answer and writes it. One mutex guards the scripts, records, gates, counters
 * and live sockets, and one condition variable wakes answers held back until a gate opens or
 * enough requests have come. The certificates come from openssl commands run once per process.
 * Destruction shuts the sockets down, wakes the accept thread and joins every thread.
 */
#include "https_test_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tessary::install::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Owns the directory with the generated keys and certificates and removes it on destruction,
// ignoring errors because a destructor must not throw.
struct test_pki {
    fs::path dir;
    fs::path ca;
    fs::path cert;
    fs::path key;

    test_pki() = default;
    // The moved-from object must end with an empty dir, which a plain path move does not promise;
    // otherwise its destructor would delete the directory that the new owner still uses.
    test_pki(test_pki&& other) noexcept
        : dir(std::exchange(other.dir, {})), ca(std::move(other.ca)), cert(std::move(other.cert)),
          key(std::move(other.key)) {}
    ~test_pki() {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};

// The command goes through the shell, and any nonzero status throws. Thrown inside the static
// initialisers below, the exception leaves the static unset, so the next call tries again.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("test PKI: command failed: " + command);
}

// One CA and one server certificate for 127.0.0.1 per test process.
const test_pki& pki() {
    // The initialiser runs once even when several threads get here together. If a command throws,
    // p is destroyed on the way out and takes the half-filled directory with it.
    static const test_pki made = [] {
        test_pki p;
        // The process id in the name keeps test processes running side by side out of each other's
        // files.
        p.dir = fs::temp_directory_path() / ("tessary-test-pki-" + std::to_string(::getpid()));
        fs::create_directories(p.dir);
        p.ca = p.dir / "ca.pem";
        p.cert = p.dir / "server.pem";
        p.key = p.dir / "server.key";
        const std::string d = p.dir.string();
        {
            // The inner scope closes this stream, so the extensions are on disk before the signing
            // command reads them. The IP entry is needed because clients connect by address and
            // not by host name.
            std::ofstream ext(p.dir / "server.ext");
            ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        }
        const std::string quiet = " >/dev/null 2>&1";
        // Three steps that build on each other: a self-signed CA, then a server key with its
        // signing request, then the server certificate signed by that CA.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=tessary-test-ca -keyout '" + d + "/ca.key' -out '" + d + "/ca.pem'" + quiet);
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
            " -keyout '" + d + "/server.key' -out '" + d + "/server.csr'" + quiet);
        run("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
            "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'" + quiet);
        return p;
    }();
    return made;
}

// The server's certificate, expired a day ago, made on first use.
const fs::path& expired_certificate() {
    static const fs::path made = [] {
        // pki() has to come first: the signing request, the CA key and the extension file used
        // here are made there.
        const test_pki& p = pki();
        const std::string d = p.dir.string();
        // Signing the same request again keeps the same public key, so server.key fits this
        // certificate too; the negative day count puts its end in the past.
        run("openssl x509 -req -days -1 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
            "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/expired.pem' >/dev/null 2>&1");
        return p.dir / "expired.pem";
    }();
    return made;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // An unreadable file throws here instead of being served as an empty body.
    if (!in) throw std::runtime_error("https_test_server: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True while the peer has not closed its side: a closed peer leaves only
// end-of-file (or an error) in the receive queue.
// The N of "bytes=N-", the only form the installer sends.
std::optional<std::size_t> range_start(std::string_view range) {
    constexpr std::string_view prefix = "bytes=";
    // Once both checks pass the text has at least seven characters, so the length below cannot go
    // under zero. "bytes=100-" has 10, and 10 - 6 - 1 leaves the 3 digits "100". "bytes=0-99" and
    // "bytes=-500" do not end in a dash and give nullopt, as "bytes=-" does for want of digits.
    if (range.substr(0, prefix.size()) != prefix || !range.ends_with("-")) return std::nullopt;
    const std::string digits(range.substr(prefix.size(), range.size() - prefix.size() - 1));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(digits));
}

// The partial answer a range-capable server gives to "bytes=N-".
void apply_range(test_response& response, std::size_t first) {
    const std::string total = std::to_string(response.body.size());
    if (first >= response.body.size()) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + total);
        response.body.clear();
        return;
    }
    response.status = 206;
    response.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(response.body.size() - 1) + "/" + total);
    // Has to follow the Content-Range header, which is worked out from the whole body.
    response.body.erase(0, first);
}

// A response header written by hand, for answers that break off.
std::string raw_head(const test_response& response, std::uint64_t content_length) {
    // The length is a parameter of its own so that the header can promise more than the caller
    // then sends. The reason phrase is "OK" whatever the status.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                       " OK\r\nContent-Length: " + std::to_string(content_length) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// Peeking leaves the byte in the queue for the TLS stream that owns the socket, and not waiting
// matters because handle calls this with the server's mutex held. Unread data or an empty queue
// counts as open; end-of-file or any other error counts as closed.
bool peer_open(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

// The acceptor uses io, so io is declared before it: built first and destroyed last.
struct https_test_server::impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
};

// One client's TLS connection. accept_loop creates it and passes ownership to the thread running
// handle.
struct https_test_server::accepted {
    explicit accepted(tcp::socket s, asio::ssl::context& tls) : stream(std::move(s), tls) {}
    asio::ssl::stream<tcp::socket> stream;
};

// Makes the certificates if nothing has yet, so it can be called before any server exists.
fs::path test_ca_file() { return pki().ca; }

// Points SSL_CERT_FILE at the test CA for the whole process, and it stays set after the server is
// gone. A client that loads OpenSSL's default trust file has to do so after this to accept the
// server.
https_test_server::https_test_server(test_certificate certificate) : impl_(std::make_unique<impl>()) {
    const test_pki& p = pki();
    ::setenv("SSL_CERT_FILE", p.ca.c_str(), 1);
    impl_->tls.use_certificate_chain_file(
        (certificate == test_certificate::expired ? expired_certificate() : p.cert).string());
    // One key serves both certificates, since both were signed from the same request.
    impl_->tls.use_private_key_file(p.key.string(), asio::ssl::context::pem);

    // Port 0 lets the system pick a free port, which can be read back only after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, when the acceptor is listening and port_ is set, because the thread uses the
    // server's members at once.
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

https_test_server::~https_test_server() {
    {
        // Setting the flag under the mutex means a waiting thread either sees it when it checks
        // its condition or is already asleep when the notify comes. Shutting the sockets down
        // makes reads and writes blocked on them return.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& [id, fd] : live_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    // Wake the blocking accept with one last connection.
    {
        boost::system::error_code ignored;
        tcp::socket wake(impl_->io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    // Joined before the connection threads: only accept_loop adds to connection_threads_, so after
    // this the list can be walked without the lock.
    acceptor_thread_.join();
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, fd] : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connection_threads_) t.join();
}

std::string https_test_server::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// Leading slashes are dropped because base_url already ends in one: "/a", "//a" and "a" all end up
// as ".../a".
std::string https_test_server::url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return base_url() + std::string(path);
}

void https_test_server::serve(const std::string& path, std::string body) {
    test_response response;
    response.body = std::move(body);
    respond(path, std::move(response));
}

// Reads the file now, so later changes to it do not alter the answer.
void https_test_server::serve_file(const std::string& path, const fs::path& file) { serve(path, read_file(file)); }

void https_test_server::respond(const std::string& path, test_response response) {
    respond_sequence(path, {std::move(response)});
}

void https_test_server::respond_sequence(const std::string& path, std::vector<test_response> responses) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier script for the path and starts again at its first answer. The key is
    // compared with the request target as sent, so it needs the leading slash and any query
    // string.
    scripts_[path] = script{std::move(responses), 0};
}

void https_test_server::redirect(const std::string& path, std::string location, int status) {
    test_response response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    respond(path, std::move(response));
}

// Builds the wire form, a length byte and then the name: "http/1.1" becomes the byte 8 and its 8
// characters. OpenSSL keeps only the pointer to required_alpn_, so the string must be a member,
// and it must be set before clients connect because handshakes read it without the lock.
void https_test_server::require_alpn(std::string protocol) {
    required_alpn_ = static_cast<char>(protocol.size()) + protocol;
    SSL_CTX_set_alpn_select_cb(
        impl_->tls.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
           unsigned int offered_size, void* arg) {
            const auto& wanted = *static_cast<const std::string*>(arg);
            const std::string_view list(reinterpret_cast<const char*>(offered), offered_size);
            // Each entry is a length byte followed by that many characters. For 2 "h2" 8
            // "http/1.1" the loop looks at offsets 0 and 3, comparing length and name together, so
            // a name that is only a prefix of another does not match.
            for (std::size_t at = 0; at < list.size(); at += 1 + static_cast<unsigned char>(list[at])) {
                if (list.substr(at, 1 + static_cast<unsigned char>(list[at])) == wanted) {
                    *out = offered + at + 1;
                    *out_size = static_cast<unsigned char>(list[at]);
                    return SSL_TLSEXT_ERR_OK;
                }
            }
            // Without a match the handshake fails with an alert rather than going on with no
            // protocol chosen.
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        &required_alpn_);
}

// Nothing here closes a gate again, so an answer that comes to wait for it later passes straight
// through.
void https_test_server::open_gate(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        open_gates_.insert(name);
    }
    changed_.notify_all();
}

std::size_t https_test_server::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t https_test_server::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const recorded_request& r : requests_) n += r.target == path ? 1 : 0;
    return n;
}

std::vector<recorded_request> https_test_server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The count is refreshed only when a request arrives, so connections that never send one at the
// same time as others do not raise it by themselves.
std::size_t https_test_server::max_simultaneous_connections() const {
    std::lock_guard lock(mutex_);
    return max_simultaneous_;
}

std::uint64_t https_test_server::body_bytes_sent() const {
    std::lock_guard lock(mutex_);
    return body_bytes_sent_;
}

// Takes the mutex itself, so callers must not hold it.
void https_test_server::count_body_bytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    body_bytes_sent_ += bytes;
}

void https_test_server::accept_loop() {
    int next_id = 0;
    for (;;) {
        tcp::socket socket(impl_->io);
        boost::system::error_code ec;
        impl_->acceptor.accept(socket, ec);
        // Taken only after accept returns, as accept can block for long. The destructor sets
        // stopping_ under the same mutex, so a connection is either in live_ in time to be shut
        // down or dropped here.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (ec) continue;
        const int id = next_id++;
        ++connections_accepted_;
        // The descriptor has to be read before the socket is moved into the TLS stream on the next
        // line.
        live_[id] = socket.native_handle();
        auto connection = std::make_unique<accepted>(std::move(socket), impl_->tls);
        connection_threads_.emplace_back(
            [this, id, c = std::move(connection)]() mutable { handle(id, std::move(c)); });
    }
}

// Gives false when hold_guard runs out or the server is stopping, so a test that never opens its
// gate cannot hang for good. The lock is released while waiting and held again on return.
bool https_test_server::wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    return changed_.wait_for(lock, hold_guard, [&] { return stopping_ || ready(); }) && !stopping_;
}

// Call with the mutex held, as it advances the script. The last answer repeats: with two scripted,
// requests get answers 0, 1, 1 and so on. The answer is returned as a copy, so handle can change
// it for one request without touching the script.
test_response https_test_server::next_response(const std::string& target) {
    auto found = scripts_.find(target);
    if (found == scripts_.end()) {
        test_response missing;
        missing.status = 404;
        missing.body = "not found";
        return missing;
    }
    script& s = found->second;
    const std::size_t index = std::min(s.next, s.responses.size() - 1);
    ++s.next;
    return s.responses[index];
}

// Serves one connection on its own thread from handshake to close. ec also steers the end: while
// it is clear the thread waits for the client to leave, and once set, by a real error or on
// purpose, the socket is closed at once.
void https_test_server::handle(int id, std::unique_ptr<accepted> connection) {
    auto& stream = connection->stream;
    boost::system::error_code ec;
    test_response response;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // Lives outside the loop because a read may take in the start of the next request, which the
    // following read then needs.
    boost::beast::flat_buffer buffer;
    // One request after the other, as long as both sides keep the connection.
    bool next_request = !ec;
    while (next_request) {
        next_request = false;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) break;
        {
            std::unique_lock lock(mutex_);
            recorded_request record;
            record.target = std::string(request.target());
            record.connection = id;
            record.resumed_session = SSL_session_reused(stream.native_handle()) == 1;
            // The total over all connections before this answer, which shows how much had been
            // sent when the request came in.
            record.body_bytes_sent = body_bytes_sent_;
            for (const auto& field : request) {
                record.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            requests_.push_back(std::move(record));
            std::size_t alive = 0;
            // A connection the client has closed may still be in live_ until its thread cleans up,
            // so the others are probed. This one counts without a probe, having just sent a
            // request.
            for (const auto& [other, fd] : live_) alive += (other == id || peer_open(fd)) ? 1 : 0;
            max_simultaneous_ = std::max(max_simultaneous_, alive);
            response = next_response(std::string(request.target()));
            if (!response.redirect_on_host.empty()) {
                response.status = 301;
                response.headers.emplace_back("Location", "https://" + std::string(request[http::field::host]) +
                                                              response.redirect_on_host);
            }
            if (response.honour_range) {
                const auto range = request[http::field::range];
                // A request without a Range field gives an empty text here, hence nullopt and the
                // whole body.
                if (const auto first = range_start(std::string_view(range.data(), range.size()))) {
                    apply_range(response, *first);
                }
            }
            // Done before this answer's own waiting, so a request can release another one while it
            // is held back itself.
            if (!response.open_gate_on_request.empty()) open_gates_.insert(response.open_gate_on_request);
            changed_.notify_all();

            bool go = true;
            if (response.hold_until_requests != 0) {
                // The current request is already in requests_ and counts: with 3, the first two
                // wait and the third releases all of them.
                go = wait_until(lock, [&] { return requests_.size() >= response.hold_until_requests; });
            }
            if (go && !response.wait_gate.empty()) {
                go = wait_until(lock, [&] { return open_gates_.count(response.wait_gate) != 0; });
            }
            // Answers are written without the lock, or one slow client would stop every other
            // connection.
            lock.unlock();
            if (!go) {
                // Setting ec skips the wait for the client below, so the connection closes without
                // an answer.
                ec = asio::error::operation_aborted;
                break;
            }
        }
        if (response.raw) {
            asio::write(stream, asio::buffer(*response.raw), ec);
            if (!ec) stream.shutdown(ec);
        } else if (response.cut_after) {
            // With cut_after 3 and a 10-byte body, the header promises 10 bytes and 3 follow.
            const std::size_t sent = std::min(*response.cut_after, response.body.size());
            std::string head = raw_head(response, response.body.size());
            head.append(response.body, 0, sent);
            asio::write(stream, asio::buffer(head), ec);
            if (!ec) count_body_bytes(sent);
            // No close_notify: the client sees the connection break.
            ec = asio::error::connection_reset;
        } else if (response.stall_after) {
            // ec stays clear after a good write, so the thread goes on to wait for the client: the
            // connection stays open while the promised rest never comes.
            const std::size_t sent = std::min(*response.stall_after, response.body.size());
            std::string head = raw_head(response, response.claimed_length.value_or(response.body.size()));
            head.append(response.body, 0, sent);
            asio::write(stream, asio::buffer(head), ec);
            if (!ec) count_body_bytes(sent);
        } else if (response.pause_after) {
            const std::size_t first = std::min(*response.pause_after, response.body.size());
            std::string head = raw_head(response, response.body.size());
            head.append(response.body, 0, first);
            asio::write(stream, asio::buffer(head), ec);
            if (!ec) count_body_bytes(first);
            bool go = !ec;
            // If the gate does not open in time the rest is not sent, and the connection stays
            // half answered until the client leaves or the server stops.
            if (go) {
                std::unique_lock lock(mutex_);
                go = wait_until(lock, [&] { return open_gates_.count(response.pause_gate) != 0; });
            }
            if (go) {
                asio::write(stream, asio::buffer(response.body.data() + first, response.body.size() - first), ec);
                if (!ec) count_body_bytes(response.body.size() - first);
            }
            next_request = go && !ec && request.keep_alive();
        } else if (response.trickle_piece != 0) {
            // This header leaves out response.headers.
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " OK\r\nContent-Length: " +
                               std::to_string(response.body.size()) + "\r\n\r\n";
            asio::write(stream, asio::buffer(head), ec);
            for (std::size_t sent = 0; !ec && sent < response.body.size(); sent += response.trickle_piece) {
                std::this_thread::sleep_for(response.trickle_pause);
                // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
                const std::size_t piece = std::min(response.trickle_piece, response.body.size() - sent);
                asio::write(stream, asio::buffer(response.body.data() + sent, piece), ec);
                if (!ec) count_body_bytes(piece);
            }
        } else if (!response.after_answer.empty()) {
            // Header and body are joined so that the answer's last byte can be split off even when
            // the body is empty.
            const std::string answer = raw_head(response, response.body.size()) + response.body;
            // Two writes in a row: without this the second would wait for
            // the client's delayed acknowledgement of the first.
            stream.next_layer().set_option(tcp::no_delay(true), ec);
            if (!ec) asio::write(stream, asio::buffer(answer.data(), answer.size() - 1), ec);
            // The last byte goes into the stream's outgoing buffer as a record
            // of its own; the next write sends it together with its own record.
            if (!ec && SSL_write(stream.native_handle(), answer.data() + answer.size() - 1, 1) != 1) {
                ec = asio::error::broken_pipe;
            }
            if (!ec) asio::write(stream, asio::buffer(response.after_answer), ec);
            if (!ec) count_body_bytes(response.body.size());
            next_request = !ec && request.keep_alive();
        } else {
            http::response<http::string_body> reply{static_cast<http::status>(response.status), 11};
            // set replaces a field of the same name, so of two headers with one name only the
            // later is sent, whereas raw_head writes both.
            for (const auto& [name, value] : response.headers) reply.set(name, value);
            reply.body() = response.body;
            if (response.content_length) reply.content_length(response.body.size());
            // Without a length the client can tell the end of the body only by the close, so such
            // a connection cannot be kept.
            const bool keep = request.keep_alive() && !response.close_connection && response.content_length;
            reply.keep_alive(keep);
            http::write(stream, reply, ec);
            if (!ec) count_body_bytes(response.body.size());
            // A body without a length ends with the connection: close it properly.
            if (!ec && !response.content_length) stream.shutdown(ec);
            if (!ec && keep && response.drop_after_answer) {
                // The client was told the connection stays open and then finds it gone, as when an
                // idle connection is dropped. Setting ec below skips the wait for the client.
                boost::system::error_code ignored;
                stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                ec = asio::error::connection_aborted;
            }
            next_request = !ec && keep;
        }
    }
    // Stay until the client has closed its side, so the connection counts
    // as alive for as long as the client keeps it.
    if (!ec) {
        // Reads below the TLS layer and throws the bytes away, since only the end of the
        // connection matters. The destructor's shutdown ends this loop too.
        char byte;
        while (!ec) stream.next_layer().read_some(asio::buffer(&byte, 1), ec);
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before the socket is closed: the system may reuse a closed descriptor's number,
        // and the destructor or peer_open would then act on a stranger's socket.
        live_.erase(id);
        if (!response.open_gate_on_close.empty()) open_gates_.insert(response.open_gate_on_close);
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
}

std::size_t https_test_server::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_accepted_;
}

}  // namespace tessary::install::testing
