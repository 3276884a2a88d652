#pragma once
// A loopback HTTPS server for tests: 127.0.0.1 on a free port, its own
// threads, a throwaway CA (made with the openssl CLI on first use) that the
// process trusts through SSL_CERT_FILE, and scripted answers per path.
// Unknown paths answer 404. Every request is recorded with its header
// fields in order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::install::testing {

using header_fields = std::vector<std::pair<std::string, std::string>>;

struct test_response {
    int status = 200;
    std::string body;
    header_fields headers;        // extra fields, e.g. {"Location", "..."}
    bool content_length = true;   // false: the body ends when the server closes (with close_notify)
    // Send the header and this many body bytes, then hold the connection
    // open until the client gives up.
    std::optional<std::size_t> stall_after;
    // With stall_after: the Content-Length to announce instead of the body's.
    std::optional<std::uint64_t> claimed_length;
    // Send the body in pieces of this many bytes, each after a pause, until
    // it is all sent or the client has gone.
    std::size_t trickle_piece = 0;
    std::chrono::milliseconds trickle_pause{0};
    std::string wait_gate;        // answer only once open_gate(wait_gate) was called
    std::string open_gate_on_request;  // open this gate when this request arrives
    // Send the header and this many body bytes, then the rest only once
    // pause_gate is open.
    std::optional<std::size_t> pause_after;
    std::string pause_gate;
    std::string open_gate_on_close;  // open this gate when the client has closed this connection
    std::size_t hold_until_requests = 0;  // answer only once this many requests have arrived in all
    // Answer "Range: bytes=N-" as a server that supports ranges does: 206
    // with the rest of the body, or 416 when N is not inside it.
    bool honour_range = false;
    // Send the header and this many body bytes, then drop the connection
    // without a TLS close, as a network failure would.
    std::optional<std::size_t> cut_after;
    // Answer with a redirect to this path on the authority the request's
    // Host field names, as servers build absolute Locations.
    std::string redirect_on_host;
    // Send exactly these bytes instead of an HTTP answer, then close.
    std::optional<std::string> raw;
    // An ordinary answer says "Connection: close" and ends the connection;
    // otherwise the connection stays open for the next request unless the
    // client asked to close it.
    bool close_connection = false;
    // After an ordinary answer that keeps the connection open, close it at
    // once without a word, as a server does with a connection left idle.
    bool drop_after_answer = false;
    // After an answer that keeps the connection open, these bytes as a TLS
    // record of their own, sent in the same TCP write as the body's last byte.
    std::string after_answer;
};

struct recorded_request {
    std::string target;
    int connection = 0;            // which connection carried it, counted from 0
    bool resumed_session = false;  // the client's TLS handshake resumed an earlier session
    std::uint64_t body_bytes_sent = 0;  // by the server, all answers together, when it arrived
    header_fields fields;
};

// What the server proves itself with; every one chains to the test CA and
// names 127.0.0.1.
enum class test_certificate { valid, expired };

class https_test_server {
public:
    explicit https_test_server(test_certificate certificate = test_certificate::valid);
    ~https_test_server();
    https_test_server(const https_test_server&) = delete;
    https_test_server& operator=(const https_test_server&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT/"
    std::string base_url() const;
    // base_url() + path without its leading '/'.
    std::string url(std::string_view path) const;

    // Paths are request targets, e.g. "/a/b.7z".
    void serve(const std::string& path, std::string body);
    void serve_file(const std::string& path, const std::filesystem::path& file);
    void respond(const std::string& path, test_response response);
    // One answer per request in turn; the last one repeats.
    void respond_sequence(const std::string& path, std::vector<test_response> responses);
    void redirect(const std::string& path, std::string location, int status = 302);

    void open_gate(const std::string& name);
    // From now on the TLS handshake fails unless the client offers this
    // application protocol (ALPN), as a server that speaks nothing else does.
    void require_alpn(std::string protocol);

    std::size_t request_count() const;
    std::size_t request_count(std::string_view path) const;
    std::vector<recorded_request> requests() const;
    // Most connections alive at once, sampled whenever a request arrives.
    std::size_t max_simultaneous_connections() const;
    // Connections accepted so far.
    std::size_t connection_count() const;
    // Body bytes written to clients, all answers together.
    std::uint64_t body_bytes_sent() const;

    // How long a held answer waits for its gate before giving up (a guard
    // against hanging tests, not a timing under test).
    std::chrono::milliseconds hold_guard{10000};

private:
    struct impl;
    struct accepted;
    struct script {
        std::vector<test_response> responses;
        std::size_t next = 0;
    };

    void accept_loop();
    void handle(int connection_id, std::unique_ptr<accepted> connection);
    test_response next_response(const std::string& target);
    void count_body_bytes(std::size_t bytes);
    bool wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

    std::unique_ptr<impl> impl_;
    std::uint16_t port_ = 0;
    std::string required_alpn_;  // wire form: length byte, then the name

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, script> scripts_;
    std::set<std::string> open_gates_;
    std::vector<recorded_request> requests_;
    std::map<int, int> live_;  // connection id -> socket descriptor
    std::size_t max_simultaneous_ = 0;
    std::size_t connections_accepted_ = 0;
    std::uint64_t body_bytes_sent_ = 0;
    std::thread acceptor_thread_;
    std::vector<std::thread> connection_threads_;
};

// The CA certificate the server's certificate chains to; set as SSL_CERT_FILE
// by the server's constructor.
std::filesystem::path test_ca_file();

}  // namespace tessary::install::testing
