// Trusted roots on Windows: the current user's ROOT system store, read with
// the CryptoAPI, each certificate's DER added to the TLS store.
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls_context.hpp"

namespace tessary::install {

void add_system_root_certificates(ssl_ctx_st* context) noexcept {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) return;
    HCERTSTORE system_store = CertOpenSystemStoreW(0, L"ROOT");
    if (system_store == nullptr) return;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(system_store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(system_store, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        X509_STORE_add_cert(store, x509);  // duplicates are not an error
        X509_free(x509);
    }
    CertCloseStore(system_store, 0);
    ERR_clear_error();
}

}  // namespace tessary::install
#endif
