#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tessary::install {

namespace {

[[noreturn]] void throw_tls_error(const char* step) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(step) + ": " + text);
}

}  // namespace

void tls_context_deleter::operator()(ssl_ctx_st* context) const noexcept { SSL_CTX_free(context); }

tls_context_ptr make_client_tls_context() {
    OPENSSL_init_ssl(0, nullptr);
    tls_context_ptr context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw_tls_error("context");
    // Older protocol versions have known weaknesses; every server we talk
    // to speaks TLS 1.2 or later.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);

    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        throw_tls_error("set_default_verify_paths");
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    add_system_root_certificates(context.get());
    return context;
}

bool set_server_name(ssl_st* connection, const std::string& host) {
    return SSL_set_tlsext_host_name(connection, host.c_str()) == 1;
}

void require_host_name(ssl_st* connection, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // Chain verification still runs first; this adds the leaf name check.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return;
    ERR_clear_error();
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        // An unusable name must not leave the check out: nothing matches it.
        X509_VERIFY_PARAM_set1_host(param, "invalid.invalid", 0);
    }
    ERR_clear_error();
}

}  // namespace tessary::install
