// Trusted roots on Windows: the current user's ROOT system store, read with
// the CryptoAPI, each certificate's DER added to the TLS store; and the CA
// store's intermediate certificates, so that a chain whose server leaves
// out its intermediate still reaches a root. The TLS library trusts every
// certificate in its store as an anchor, so a self-signed one from the CA
// store (a root Windows itself does not trust) is left out.
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/tls_context.hpp"

namespace tessary::install {

namespace {

enum class accept_certificate { all, issued_by_another };

void add_store(X509_STORE* store, const wchar_t* name, accept_certificate which) {
    HCERTSTORE system_store = CertOpenSystemStoreW(0, name);
    if (system_store == nullptr) return;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(system_store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(system_store, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        const bool self_signed = (X509_get_extension_flags(x509) & EXFLAG_SS) != 0;
        if (which == accept_certificate::all || !self_signed) {
            X509_STORE_add_cert(store, x509);  // duplicates are not an error
        }
        X509_free(x509);
    }
    CertCloseStore(system_store, 0);
}

}  // namespace

void add_system_root_certificates(ssl_ctx_st* context) noexcept {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) return;
    add_store(store, L"ROOT", accept_certificate::all);
    add_store(store, L"CA", accept_certificate::issued_by_another);
    ERR_clear_error();
}

}  // namespace tessary::install
#endif
