#pragma once
// The TLS client context shared by every connection of one download call,
// and the settings each connection adds before its handshake. Plain OpenSSL
// handles, so callers choose their own I/O layer.
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace tessary::install {

struct tls_context_deleter {
    void operator()(ssl_ctx_st* context) const noexcept;
};
using tls_context_ptr = std::unique_ptr<ssl_ctx_st, tls_context_deleter>;

// A client context that verifies peers against the default trust locations
// (which honour SSL_CERT_FILE / SSL_CERT_DIR) plus the system's roots,
// accepts TLS 1.2 and later, offers HTTP/1.1 as its only application
// protocol, and never compresses. Throws
// std::runtime_error "context: ..." or "set_default_verify_paths: ..."
// with the TLS library's error text. The context keeps the last session each
// server (host and port) gave, for later connections to offer back.
tls_context_ptr make_client_tls_context();

// Offers the session kept for `server` ("host:port") on this connection, and
// keeps the sessions it is given under that name. Still a new handshake, an
// abbreviated one when the server accepts; its certificate was checked, for
// this same name, on the connection that first got the session.
void resume_session(ssl_st* connection, const std::string& server);

// Adds the operating system's trusted roots to the context's store. Silent:
// an unavailable store or unusable certificate is skipped.
void add_system_root_certificates(ssl_ctx_st* context) noexcept;

// Server name indication for `host`; false when the TLS library refuses it.
bool set_server_name(ssl_st* connection, const std::string& host);

// The leaf certificate must match `host`: as an IP address when it parses
// as one, otherwise as a DNS name (wildcards as the TLS library allows).
void require_host_name(ssl_st* connection, const std::string& host);

// Why the peer's certificate failed verification, as the TLS library words
// it ("certificate has expired"); empty when it recorded no reason.
std::string verification_failure(ssl_st* connection);

// Whether the server chose an application protocol (ALPN) in the handshake.
bool chose_protocol(ssl_st* connection);

}  // namespace tessary::install
