#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tessary::install {

namespace {

[[noreturn]] void throw_tls_error(const char* step) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(step) + ": " + text);
}

// Sessions by server name, one per server, owned by the client context.
struct session_store {
    std::mutex mutex;
    std::map<std::string, SSL_SESSION*> sessions;

    ~session_store() {
        for (auto& [server, session] : sessions) SSL_SESSION_free(session);
    }
};

void free_store(void*, void* store, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<session_store*>(store); }

int store_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_store);
    return index;
}

// The server name a connection keeps its sessions under.
int server_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

session_store* store_of(ssl_ctx_st* context) {
    return static_cast<session_store*>(SSL_CTX_get_ex_data(context, store_index()));
}

int keep_session(SSL* connection, SSL_SESSION* session) {
    session_store* store = store_of(SSL_get_SSL_CTX(connection));
    const auto* server = static_cast<const std::string*>(SSL_get_ex_data(connection, server_index()));
    if (store == nullptr || server == nullptr) return 0;
    // A copy: a connection that ends without a clean TLS close (a server
    // that just hangs up after the body) marks its own session as spent.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr) return 0;
    std::lock_guard lock(store->mutex);
    SSL_SESSION*& kept = store->sessions[*server];
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = copy;
    return 0;  // the connection keeps its own reference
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

    // Says which protocol we speak, so that a server that speaks only HTTP/2
    // refuses the handshake instead of answering in a protocol we cannot read.
    static constexpr unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(context.get(), http1, sizeof http1) != 0) throw_tls_error("context");

    // Sessions are kept by server name, not by the library's own cache, so
    // one is never offered to another server.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    auto store = std::make_unique<session_store>();
    if (store_index() < 0 || SSL_CTX_set_ex_data(context.get(), store_index(), store.get()) != 1)
        throw_tls_error("context");
    store.release();  // the context frees it
    SSL_CTX_sess_set_new_cb(context.get(), keep_session);
    return context;
}

bool set_server_name(ssl_st* connection, const std::string& host) {
    return SSL_set_tlsext_host_name(connection, host.c_str()) == 1;
}

void resume_session(ssl_st* connection, const std::string& server) {
    session_store* store = store_of(SSL_get_SSL_CTX(connection));
    if (store == nullptr || server_index() < 0) return;
    // The name must outlive the connection's callbacks: it is kept in the store.
    std::lock_guard lock(store->mutex);
    const auto [entry, added] = store->sessions.try_emplace(server, nullptr);
    SSL_set_ex_data(connection, server_index(), const_cast<std::string*>(&entry->first));
    if (entry->second != nullptr) SSL_set_session(connection, entry->second);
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

std::string verification_failure(ssl_st* connection) {
    const long result = SSL_get_verify_result(connection);
    if (result == X509_V_OK) return {};
    const char* text = X509_verify_cert_error_string(result);
    return text != nullptr ? text : std::string();
}

bool chose_protocol(ssl_st* connection) {
    const unsigned char* name = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(connection, &name, &size);
    return size != 0;
}

}  // namespace tessary::install
