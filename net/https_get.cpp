// The HTTPS GET session and the two drivers built on it. All event-loop and
// HTTP library code of the installer lives in this file; where a body goes
// is the business of its sink.
#include "net/https_get.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/body_sink.hpp"
#include "net/connection_pool.hpp"
#include "net/content_range.hpp"
#include "net/download_schedule.hpp"
#include "net/proxy_config.hpp"
#include "net/tls_context.hpp"
#include "net/url.hpp"
#include "tree/cached_copy.hpp"
#include "tree/item_path.hpp"

namespace tessary::install {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr std::size_t chunk_size = 65536;
constexpr std::uint32_t header_limit = 8192;
constexpr int max_redirects = 5;
constexpr int max_retries = 2;
constexpr std::string_view user_agent = "tessary-install/0.1.0";
constexpr std::string_view https_scheme = "https://";

bool status_may_retry(int status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

// A server that speaks only HTTP/2 either refuses the handshake, since we
// offer nothing else there, or ignores the offer and starts with its own
// preface: a binary SETTINGS frame (or a GOAWAY) where a status line belongs.
bool refused_http1(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL;
}

// The chain or the name of the server's certificate was refused.
bool certificate_refused(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// How a server that hung up shows while an answer is awaited: with or
// without a TLS close, or with a reset for the request it did not read.
bool hung_up(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool answered_http2(const beast::flat_buffer& received) {
    const auto bytes = static_cast<const unsigned char*>(received.data().data());
    if (received.size() < 9) return false;
    const unsigned char type = bytes[3];
    const bool stream_zero = (bytes[5] & 0x7f) == 0 && bytes[6] == 0 && bytes[7] == 0 && bytes[8] == 0;
    return (type == 0x04 || type == 0x07) && stream_zero;
}

// A reason phrase from the network, as far as it is plain text: " " and the
// phrase, or nothing.
std::string printable(std::string_view reason) {
    std::string out;
    for (const char c : reason.substr(0, 80)) {
        if (c < 0x20 || c > 0x7e) return {};
        out += c;
    }
    return out.empty() ? out : " " + out;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One TLS connection; destroying it closes it without a TLS close.
struct connection {
    connection(asio::io_context& loop, asio::ssl::context& tls) : stream(loop, tls) {}
    beast::ssl_stream<beast::tcp_stream> stream;
};
using connection_cache = connection_pool<connection>;

// One GET from resolution to the body handed to its sink, with redirects
// and retries. Every pending operation holds a shared reference, so the
// session lives until its outcome has been delivered, exactly once.
//
// With a pool, a request goes on an idle connection to the same server when
// there is one, and a connection whose answer ended cleanly and that the
// server keeps open goes back to the pool for the next request. Without
// one, every connection carries one request and asks the server to close.
class get_session : public std::enable_shared_from_this<get_session> {
public:
    using progress_fn = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using done_fn = std::function<void(http_get_result)>;

    get_session(asio::io_context& loop, asio::ssl::context& tls, std::string url, std::unique_ptr<body_sink> sink,
                progress_fn on_progress, done_fn on_done, const http_timing& timing, const proxy_rules& proxies,
                connection_cache* pool = nullptr, asio::thread_pool* finisher = nullptr,
                std::function<void()> on_transferred = nullptr)
        : url_(std::move(url)),
          sink_(std::move(sink)),
          on_progress_(std::move(on_progress)),
          on_done_(std::move(on_done)),
          loop_(loop),
          tls_(tls),
          timing_(timing),
          proxies_(proxies),
          pool_(pool),
          finisher_(finisher),
          on_transferred_(std::move(on_transferred)),
          resolver_(loop),
          resolve_timer_(loop),
          retry_timer_(loop) {}

    // One attempt: it asks only for what earlier ones did not leave.
    void start() {
        resume_from_ = sink_->resume_point();
        connect();
    }

private:
    // A new connection for the attempt, its redirects or its fresh start.
    void connect() {
        buffer_.clear();
        bytes_done_ = 0;
        bytes_total_ = 0;
        progress_base_ = 0;
        chunk_fill_ = 0;

        auto parts = parse_https_url(url_);
        if (!parts) return fail(0, parts.error(), false);
        parts_ = std::move(*parts);
        auto via = proxies_.for_host(parts_.host);
        if (!via) return fail(0, via.error(), false);
        proxy_ = std::move(*via);
        // A tunnel reaches its server as a connection of its own would.
        server_ = parts_.bare_host() + ":" + parts_.port;
        if (proxy_) server_ += " via " + proxy_->name();

        if (pool_ && !fresh_only_ && reuse_idle()) return send_request();
        fresh_only_ = false;
        reused_ = false;
        if (pool_) pool_->opening();
        // Every new connection is a new TLS state and handshake; it offers
        // the session an earlier connection to the same server was given.
        connection_ = std::make_unique<connection>(loop_, tls_);
        // The resolver has no deadline of its own: a timer cancels it.
        resolve_timed_out_ = false;
        resolve_timer_.expires_after(timing_.phase_deadline);
        resolve_timer_.async_wait(beast::bind_front_handler(&get_session::on_resolve_deadline, shared_from_this()));
        resolver_.async_resolve(proxy_ ? proxy_->bare_host() : parts_.bare_host(),
                                proxy_ ? proxy_->port : parts_.port,
                                beast::bind_front_handler(&get_session::on_resolve, shared_from_this()));
    }

    // An idle connection to this server from the pool. One with bytes
    // waiting has heard from the server while idle (a close, most likely):
    // it cannot carry a request.
    bool reuse_idle() {
        while (auto idle = pool_->lend(server_)) {
            error_code ec;
            const std::size_t waiting = beast::get_lowest_layer(idle->stream).socket().available(ec);
            connection_ = std::move(idle);
            if (!ec && waiting == 0) {
                reused_ = true;
                return true;
            }
            close_socket();
        }
        return false;
    }

    // A request on a reused connection that fails before any byte of an
    // answer met a connection the server had already closed while it was
    // idle: that is no failed attempt, and a new connection asks again.
    bool stale_connection() const { return reused_ && !parser_->got_some() && buffer_.size() == 0; }

    void reconnect() {
        close_socket();
        fresh_only_ = true;
        connect();
    }

    beast::ssl_stream<beast::tcp_stream>& stream() { return connection_->stream; }
    beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(stream()); }

    void on_resolve_deadline(error_code ec) {
        if (ec) return;  // resolution ended first
        resolve_timed_out_ = true;
        resolver_.cancel();
    }

    void on_resolve(error_code ec, tcp::resolver::results_type endpoints) {
        resolve_timer_.cancel();
        if (resolve_timed_out_) return fail(0, unreachable("resolve", "timed out"), true);
        if (ec) return fail(0, unreachable("resolve", ec.message()), true);
        tcp_layer().expires_after(timing_.phase_deadline);
        tcp_layer().async_connect(endpoints,
                                  beast::bind_front_handler(&get_session::on_connect, shared_from_this()));
    }

    void on_connect(error_code ec, tcp::endpoint) {
        if (ec) return fail(0, unreachable("connect", ec.message()), true);
        // The body is read first from what the socket already holds, and
        // such a read must return at once instead of waiting.
        tcp_layer().socket().non_blocking(true, ec);
        if (ec) return fail(0, unreachable("connect", ec.message()), true);
        // A resumed handshake ends with the client's Finished still unacknowledged;
        // without this, Nagle holds the request back until the server's delayed
        // ACK, some 40 ms per archive.
        tcp_layer().socket().set_option(tcp::no_delay(true), ec);
        if (ec) return fail(0, unreachable("connect", ec.message()), true);
        if (proxy_) return open_tunnel();
        start_tls();
    }

    // Which of the two a resolve or connect failure concerns: the server, or
    // the proxy between (named without its credentials).
    std::string unreachable(std::string_view step, const std::string& why) const {
        if (proxy_) return "cannot reach proxy " + proxy_->name() + ": " + std::string(step) + ": " + why;
        return std::string(step) + ": " + why + tried();
    }

    // Asks the proxy for a tunnel to the server; TLS to the server then
    // runs through it as over a connection of its own.
    void open_tunnel() {
        const std::string authority = parts_.host + ":" + parts_.port;
        tunnel_request_ = {};
        tunnel_request_.method(http::verb::connect);
        tunnel_request_.target(authority);
        tunnel_request_.version(11);
        tunnel_request_.set(http::field::host, authority);
        tunnel_request_.set(http::field::user_agent, beast::string_view(user_agent.data(), user_agent.size()));
        if (!proxy_->authorization.empty()) tunnel_request_.set(http::field::proxy_authorization, proxy_->authorization);
        tcp_layer().expires_after(timing_.phase_deadline);
        http::async_write(tcp_layer(), tunnel_request_,
                          beast::bind_front_handler(&get_session::on_tunnel_request, shared_from_this()));
    }

    void on_tunnel_request(error_code ec, std::size_t) {
        if (ec) return fail(0, "proxy " + proxy_->name() + " did not answer CONNECT: " + ec.message(), true);
        tunnel_parser_.emplace();
        tunnel_parser_->header_limit(header_limit);
        // The answer to CONNECT has no body: the tunnel starts after its header.
        tunnel_parser_->skip(true);
        http::async_read_header(tcp_layer(), buffer_, *tunnel_parser_,
                                beast::bind_front_handler(&get_session::on_tunnel, shared_from_this()));
    }

    void on_tunnel(error_code ec, std::size_t) {
        if (ec) return fail(0, "proxy " + proxy_->name() + " did not answer CONNECT: " + ec.message(), true);
        const int status = static_cast<int>(tunnel_parser_->get().result_int());
        if (status / 100 != 2) {
            const auto reason = tunnel_parser_->get().reason();
            return fail(status,
                        "proxy " + proxy_->name() + " refused CONNECT to " + parts_.host + ":" + parts_.port + ": " +
                            std::to_string(status) + printable(std::string_view(reason.data(), reason.size())),
                        true);
        }
        // Nothing may come from the server before our handshake begins.
        if (buffer_.size() != 0) {
            return fail(0, "proxy " + proxy_->name() + " sent more than its answer to CONNECT", false);
        }
        start_tls();
    }

    void start_tls() {
        const std::string host = parts_.bare_host();
        if (!set_server_name(stream().native_handle(), host)) return fail(0, "SNI failed", false);
        require_host_name(stream().native_handle(), host);
        resume_session(stream().native_handle(), server_);
        tcp_layer().expires_after(timing_.phase_deadline);
        stream().async_handshake(asio::ssl::stream_base::client,
                                 beast::bind_front_handler(&get_session::on_handshake, shared_from_this()));
    }

    void on_handshake(error_code ec) {
        if (refused_http1(ec)) return fail(0, not_http1("it refused HTTP/1.1 in the TLS handshake"), false);
        // The same certificate comes again on a retry: it is refused for good.
        if (certificate_refused(ec)) {
            const std::string reason = verification_failure(stream().native_handle());
            return fail(0, "tls: " + ec.message() + (reason.empty() ? "" : " (" + reason + ")") + tried(), false);
        }
        if (ec) return fail(0, "tls: " + ec.message() + tried(), true);
        send_request();
    }

    // Names the URL a connection failure happened on: after redirects it
    // may not be the one the caller gave.
    std::string tried() const { return ": " + url_; }

    std::string not_http1(std::string_view why) const {
        return "server did not answer HTTP/1.1 (" + std::string(why) + ")" + tried();
    }

    void send_request() {
        request_ = {};
        request_.method(http::verb::get);
        request_.target(parts_.target);
        request_.version(11);
        // Exactly these three fields, and Range when kept bytes are to be
        // continued. Host carries a port other than 443: servers build
        // absolute redirects from it.
        request_.set(http::field::host, parts_.authority());
        request_.set(http::field::user_agent, beast::string_view(user_agent.data(), user_agent.size()));
        request_.set(http::field::connection, pool_ ? "keep-alive" : "close");
        if (resume_from_ != 0) request_.set(http::field::range, "bytes=" + std::to_string(resume_from_) + "-");

        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());

        // This deadline also covers reading the response header.
        tcp_layer().expires_after(timing_.phase_deadline);
        http::async_write(stream(), request_,
                          beast::bind_front_handler(&get_session::on_write, shared_from_this()));
    }

    void on_write(error_code ec, std::size_t) {
        if (ec && stale_connection()) return reconnect();
        if (ec) return fail(0, "write: " + ec.message(), true);
        http::async_read_header(stream(), buffer_, *parser_,
                                beast::bind_front_handler(&get_session::on_header, shared_from_this()));
    }

    void on_header(error_code ec, std::size_t) {
        if (ec && stale_connection()) return reconnect();
        if (ec && answered_http2(buffer_)) return fail(0, not_http1("it answered in HTTP/2"), false);
        // A server that speaks only HTTP/2 and ignores ALPN may just hang up
        // on a request it cannot read. A new connection may still fare
        // better, so this is retried like any close.
        if (ec && hung_up(ec) && !parser_->got_some() && buffer_.size() == 0 &&
            !chose_protocol(stream().native_handle())) {
            return fail(0,
                        not_http1("it chose no protocol in the TLS handshake and closed without answering; it may "
                                  "speak only HTTP/2"),
                        true);
        }
        if (ec) return fail(0, "header: " + ec.message(), true);
        const int status = static_cast<int>(parser_->get().result_int());

        if (is_redirect(status)) return follow_redirect(status);
        if (resume_from_ != 0 && (status == 206 || status == 416)) return continue_kept(status);

        if (status != 200) {
            return fail(status, "HTTP " + std::to_string(status), status_may_retry(status));
        }
        if (const auto length = parser_->content_length()) bytes_total_ = *length;
        if (auto refused = sink_->begin(bytes_total_)) return fail(0, std::move(refused->message), refused->retryable);
        body_started_ = std::chrono::steady_clock::now();
        read_body();
    }

    // The answer to a request for the rest of the kept bytes. Unless it
    // continues them exactly, they are dropped and the whole body is asked
    // for on a new connection at once: the server is reachable, so this is
    // no failed attempt, and the fresh request has no Range to go wrong again.
    void continue_kept(int status) {
        std::optional<content_range> range;
        if (status == 206) {
            const auto field = parser_->get()[http::field::content_range];
            range = parse_content_range(std::string_view(field.data(), field.size()));
        }
        if (!range || !sink_->continues(*range)) return start_over();
        const std::uint64_t announced = parser_->content_length().value_or(0);
        if (auto refused = sink_->resume(announced)) return fail(0, std::move(refused->message), refused->retryable);
        progress_base_ = resume_from_;
        bytes_total_ = announced != 0 ? resume_from_ + announced : range->total.value_or(0);
        // The bar starts where the kept bytes end.
        if (on_progress_) on_progress_(progress_base_, bytes_total_);
        body_started_ = std::chrono::steady_clock::now();
        read_body();
    }

    void start_over() {
        close_socket();
        sink_->discard();
        resume_from_ = 0;
        connect();
    }

    void follow_redirect(int status) {
        const std::string location(parser_->get()[http::field::location]);
        if (location.empty() || redirects_ >= max_redirects) return fail(status, "redirect failed", false);
        ++redirects_;
        if (location.find("://") != std::string::npos) {
            if (location.size() <= https_scheme.size() || location.compare(0, https_scheme.size(), https_scheme) != 0) {
                return fail(status, "redirect to non-https URL rejected", false);
            }
            url_ = location;
        } else {
            url_ = resolve_location(url_, location);
        }
        // A short redirect page is read past, so that the connection can
        // carry the next request, to this server or a later one.
        const auto length = parser_->content_length();
        if (pool_ && parser_->keep_alive() && length && *length <= chunk_.size()) return skip_redirect_body();
        close_socket();
        // The same attempt: it asks the new place for the same bytes.
        connect();
    }

    void skip_redirect_body() {
        if (parser_->is_done()) return redirected();
        chunk_fill_ = 0;
        offer_chunk();
        tcp_layer().expires_after(timing_.phase_deadline);
        http::async_read(stream(), buffer_, *parser_,
                         beast::bind_front_handler(&get_session::on_redirect_body, shared_from_this()));
    }

    void on_redirect_body(error_code ec, std::size_t) {
        chunk_fill_ = 0;
        // Whatever went wrong concerns only this connection, not the redirect.
        if (ec || !parser_->is_done()) close_socket();
        redirected();
    }

    void redirected() {
        release_connection();
        connect();
    }

    // The chunk is filled in as many reads as it takes: first from what has
    // already arrived, without a round trip through the event loop, then by
    // waiting on the socket. It is handed on only when full or when the
    // message ends, so progress and byte counts move in whole chunks.
    void read_body() {
        if (parser_->is_done()) return finish();
        offer_chunk();
        error_code ec;
        http::read(stream(), buffer_, *parser_, ec);
        chunk_fill_ = chunk_.size() - parser_->get().body().size;
        if (ec == asio::error::would_block) {
            // The parser already points at the rest of the chunk.
            set_body_deadline();
            http::async_read(stream(), buffer_, *parser_,
                             beast::bind_front_handler(&get_session::on_body, shared_from_this()));
            return;
        }
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return fail(0, "body: " + ec.message(), true);
        if (!store_chunk()) return;
        // A fast server never leaves the socket empty: give the other
        // sessions and their deadlines a turn after every chunk.
        asio::post(loop_, beast::bind_front_handler(&get_session::read_body, shared_from_this()));
    }

    // Points the parser at the unfilled rest of the chunk.
    void offer_chunk() {
        auto& body = parser_->get().body();
        body.data = chunk_.data() + chunk_fill_;
        body.size = chunk_.size() - chunk_fill_;
        body.more = true;
    }

    // The nearer of one phase deadline from now and the time by which the
    // bytes so far should have come at the minimum rate.
    void set_body_deadline() {
        const auto now = std::chrono::steady_clock::now();
        auto deadline = now + timing_.phase_deadline;
        rate_bound_ = false;
        if (timing_.minimum_rate != 0) {
            const std::uint64_t received = bytes_done_ + chunk_fill_;
            const auto allowance = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(received) /
                                              static_cast<double>(timing_.minimum_rate)));
            const auto by_rate = body_started_ + timing_.phase_deadline + allowance;
            if (by_rate < deadline) {
                deadline = by_rate;
                rate_bound_ = true;
            }
        }
        tcp_layer().expires_at(deadline);
    }

    void on_body(error_code ec, std::size_t) {
        // A full chunk is the normal way this read ends.
        if (ec == http::error::need_buffer) ec = {};
        if (ec == beast::error::timeout && rate_bound_) {
            return fail(0, "body: slower than " + std::to_string(timing_.minimum_rate) + " bytes/s", true);
        }
        if (ec) return fail(0, "body: " + ec.message(), true);
        chunk_fill_ = chunk_.size() - parser_->get().body().size;
        if (!store_chunk()) return;
        read_body();
    }

    // Hands the filled part of the chunk to the sink.
    bool store_chunk() {
        const std::size_t received = std::exchange(chunk_fill_, 0);
        if (received == 0) return true;
        if (auto refused = sink_->append(chunk_.data(), received)) {
            fail(0, std::move(refused->message), refused->retryable);
            return false;
        }
        bytes_done_ += received;
        if (on_progress_) on_progress_(progress_base_ + bytes_done_, bytes_total_);
        return true;
    }

    void finish() {
        release_connection();
        if (auto refused = sink_->verify()) return fail(0, std::move(refused->message), refused->retryable);
        if (!finisher_) return finished(sink_->finish());
        // Nothing from here on is retried: the transfer is over.
        if (on_transferred_) std::exchange(on_transferred_, nullptr)();
        // Putting a file in place waits for the disk (a flush before and
        // after the rename); on a thread of its own, the other transfers go
        // on meanwhile. The loop has work until the outcome is back.
        asio::post(*finisher_, [self = shared_from_this(), work = asio::make_work_guard(loop_)] {
            auto refused = self->sink_->finish();
            asio::post(self->loop_, [self, refused = std::move(refused)]() mutable { self->finished(std::move(refused)); });
        });
    }

    void finished(std::optional<sink_error> refused) {
        if (refused) return fail(0, std::move(refused->message), refused->retryable);
        succeed();
    }

    void succeed() { deliver(http_get_result{true, 200, {}, bytes_done_}); }

    void fail(int status, std::string message, bool retryable) {
        close_socket();
        // What arrived stays for the next attempt, or the next run.
        if (retryable) {
            sink_->keep();
        } else {
            sink_->discard();
        }
        if (retryable && status_may_retry(status) && attempts_ < max_retries) {
            const auto delay = attempts_ == 0 ? timing_.first_retry_delay : timing_.second_retry_delay;
            ++attempts_;
            // The kept connections may share whatever went wrong on this one.
            fresh_only_ = true;
            retry_timer_.expires_after(delay);
            retry_timer_.async_wait([self = shared_from_this(), status, message = std::move(message)](error_code ec) mutable {
                if (!ec) return self->start();
                // The wait was cut short: the outcome still has to be delivered.
                self->deliver(http_get_result{false, status, std::move(message), self->bytes_done_});
            });
            return;
        }
        deliver(http_get_result{false, status, std::move(message), bytes_done_});
    }

    void deliver(http_get_result outcome) {
        if (!on_done_) return;
        auto on_done = std::move(on_done_);
        on_done_ = nullptr;
        on_done(std::move(outcome));
    }

    // After a whole answer: the connection goes back to the pool when the
    // server keeps it open and nothing beyond the answer arrived.
    void release_connection() {
        if (pool_ && connection_ && parser_->keep_alive() && nothing_after_answer()) {
            pool_->give_back(server_, std::move(connection_));
            return;
        }
        close_socket();
    }

    // Bytes past the answer would be read as the next request's answer.
    // They may sit in the HTTP buffer, in the TLS library (decrypted, or
    // records read but not yet opened), in the TLS stream's own input or on
    // the socket. A read that must not wait reaches all of them: it says
    // would_block only when every layer is empty, or holds just part of a
    // record, which the TLS library then keeps.
    bool nothing_after_answer() {
        if (buffer_.size() != 0) return false;
        SSL* tls = stream().native_handle();
        if (SSL_has_pending(tls) == 1) return false;
        char byte = 0;
        error_code ec;
        const std::size_t read = stream().read_some(asio::buffer(&byte, 1), ec);
        return read == 0 && ec == asio::error::would_block && SSL_has_pending(tls) == 0 &&
               BIO_ctrl_pending(SSL_get_rbio(tls)) == 0;
    }

    void close_socket() {
        if (!connection_) return;
        error_code ignored;
        tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_layer().close();
        connection_.reset();
        if (pool_) pool_->closed();
    }

    std::string url_;
    std::unique_ptr<body_sink> sink_;
    progress_fn on_progress_;
    done_fn on_done_;

    asio::io_context& loop_;
    asio::ssl::context& tls_;
    http_timing timing_;
    const proxy_rules& proxies_;
    connection_cache* pool_;
    asio::thread_pool* finisher_;  // where a finished body is put in place; null: on the loop
    std::function<void()> on_transferred_;  // once the body is in and verified, before it is put in place
    tcp::resolver resolver_;
    asio::steady_timer resolve_timer_;
    asio::steady_timer retry_timer_;
    std::unique_ptr<connection> connection_;
    std::string server_;       // "host:port" the connection reaches
    bool reused_ = false;      // the connection carried an earlier request
    bool fresh_only_ = false;  // the next connection is a new one
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::request<http::empty_body> tunnel_request_;
    std::optional<http::response_parser<http::empty_body>> tunnel_parser_;
    std::optional<proxy_server> proxy_;  // the proxy of the current connection, if any
    std::optional<http::response_parser<http::buffer_body>> parser_;
    url_parts parts_;
    std::array<char, chunk_size> chunk_{};
    std::size_t chunk_fill_ = 0;
    std::uint64_t resume_from_ = 0;   // kept bytes this attempt asks the rest of
    std::uint64_t progress_base_ = 0;  // kept bytes the body continues
    std::uint64_t bytes_done_ = 0;     // received in this attempt
    std::uint64_t bytes_total_ = 0;    // the whole file when known, kept bytes included
    std::chrono::steady_clock::time_point body_started_{};
    bool resolve_timed_out_ = false;
    bool rate_bound_ = false;  // the body's deadline comes from the minimum rate
    int attempts_ = 0;
    int redirects_ = 0;
};

// The TLS context shared by every connection of one call; it outlives the
// event loop declared after it.
asio::ssl::context client_context() { return asio::ssl::context(make_client_tls_context().release()); }

bool starts_with_https(std::string_view url) {
    return url.size() >= https_scheme.size() && url.substr(0, https_scheme.size()) == https_scheme;
}

std::vector<std::uint64_t> sizes_of(const std::vector<fetch_item>& items) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(items.size());
    for (const fetch_item& item : items) sizes.push_back(item.size);
    return sizes;
}

// Starts transfers as the schedule allows (in list order, at most `limit`
// at once, large ones one after the other), until every item has started or
// a failure has been recorded. A transfer whose verified file is being put
// in place no longer counts.
class download_pump {
public:
    download_pump(asio::io_context& loop, asio::ssl::context& tls, const std::vector<fetch_item>& items,
                  std::vector<fs::path> destinations, std::string_view base_url, std::uint64_t limit,
                  const http_progress_callback& on_progress, const http_item_done_callback& on_item_done,
                  const http_timing& timing, std::uint64_t unsized_limit, std::uint64_t window)
        : loop_(loop),
          tls_(tls),
          items_(items),
          destinations_(std::move(destinations)),
          base_url_(base_url),
          on_progress_(on_progress),
          on_item_done_(on_item_done),
          timing_(timing),
          unsized_limit_(unsized_limit),
          pool_(limit),
          finishers_(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 16))),
          schedule_(sizes_of(items), limit, window) {}

    void pump() {
        while (!failure_) {
            const std::optional<std::size_t> next = schedule_.next();
            if (!next) break;
            const std::size_t index = *next;
            const fetch_item& item = items_[index];
            const fs::path& dest = destinations_[index];
            if (cached_copy_good(dest, item.sha256, without_digest::fetch_again)) {
                schedule_.ended(index);
                if (on_item_done_) on_item_done_(item.path);
                continue;
            }
            auto progress = [this, index](std::uint64_t done, std::uint64_t total) {
                if (on_progress_) on_progress_(items_[index].path, done, total);
                // The window may have room for the next item now.
                schedule_.progressed(index, done, total);
                pump();
            };
            auto done = [this, index](http_get_result outcome) { completed(index, std::move(outcome)); };
            const std::string url = join_url(base_url_, item.path);
            const bool sized = item.size != 0;
            auto session = std::make_shared<get_session>(
                loop_, tls_, url,
                std::make_unique<verified_file_sink>(dest, item.sha256,
                                                     body_limit{sized ? item.size : unsized_limit_, url}, sized),
                std::move(progress), std::move(done), timing_, proxies_, &pool_, &finishers_,
                [this, index] { transferred(index); });
            // Started from the loop, so a session that fails at once never
            // re-enters this loop from inside it.
            asio::post(loop_, [session] { session->start(); });
        }
    }

    http_get_result outcome() const {
        if (failure_) return *failure_;
        return http_get_result{true, 200, {}, total_bytes_};
    }

private:
    // A transfer that only has its file to put in place needs no connection
    // and is never retried: its place goes to the next item.
    void transferred(std::size_t index) {
        finishing_.push_back(index);
        schedule_.ended(index);
        pump();
    }

    void completed(std::size_t index, http_get_result outcome) {
        if (const auto at = std::find(finishing_.begin(), finishing_.end(), index); at != finishing_.end()) {
            finishing_.erase(at);
        } else {
            schedule_.ended(index);
        }
        total_bytes_ += outcome.bytes;
        if (outcome.ok) {
            if (on_item_done_) on_item_done_(items_[index].path);
        } else if (!failure_) {
            failure_ = std::move(outcome);
        }
        pump();
    }

    asio::io_context& loop_;
    asio::ssl::context& tls_;
    const std::vector<fetch_item>& items_;
    std::vector<fs::path> destinations_;
    std::string_view base_url_;
    const http_progress_callback& on_progress_;
    const http_item_done_callback& on_item_done_;
    const http_timing& timing_;
    std::uint64_t unsized_limit_;
    // Connections kept for later items; at most `limit` open, like the sessions.
    connection_cache pool_;
    const proxy_rules proxies_ = proxy_rules::current();
    // One thread per session that may be finishing a file at once.
    asio::thread_pool finishers_;
    download_schedule schedule_;           // transfers under way, each with a connection, and the next
    std::vector<std::size_t> finishing_;   // transfers over, their files being put in place
    std::uint64_t total_bytes_ = 0;
    std::optional<http_get_result> failure_;
};

}  // namespace

http_get_result http_get_to_string(const std::string& url, std::string* out, std::uint64_t max_body,
                                   const http_timing& timing) {
    asio::ssl::context tls = client_context();
    asio::io_context loop;
    http_get_result outcome;
    const proxy_rules proxies = proxy_rules::current();
    auto session = std::make_shared<get_session>(
        loop, tls, url, std::make_unique<memory_sink>(*out, body_limit{max_body, url}), nullptr,
        [&outcome](http_get_result r) { outcome = std::move(r); }, timing, proxies);
    session->start();
    session.reset();
    loop.run();
    return outcome;
}

http_get_result http_get_many(const std::vector<fetch_item>& items, std::string_view base_url,
                              const fs::path& dest_dir, std::uint64_t connections,
                              const http_progress_callback& on_progress,
                              const http_item_done_callback& on_item_done, const http_timing& timing,
                              std::uint64_t unsized_limit, std::uint64_t arrival_window) {
    if (items.empty()) return http_get_result{true, 200, {}, 0};
    if (!starts_with_https(base_url)) return http_get_result{false, 0, "url must start with https://", 0};

    // Paths come from the index; all of them are checked before anything is fetched.
    std::vector<fs::path> destinations;
    destinations.reserve(items.size());
    for (const fetch_item& item : items) {
        auto relative = cache_relative_path(item.path);
        if (!relative) return http_get_result{false, 0, relative.error(), 0};
        destinations.push_back(dest_dir / *relative);
    }

    asio::ssl::context tls = client_context();
    asio::io_context loop;
    download_pump pump(loop, tls, items, std::move(destinations), base_url, std::max<std::uint64_t>(connections, 1),
                       on_progress, on_item_done, timing, unsized_limit, arrival_window);
    pump.pump();
    loop.run();
    return pump.outcome();
}

}  // namespace tessary::install
