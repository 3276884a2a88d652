// Trusted roots on POSIX: the TLS library's default locations already are the
// system's store, so there is nothing to add.
#ifndef _WIN32
#include "net/tls_context.hpp"

namespace tessary::install {

void add_system_root_certificates(ssl_ctx_st*) noexcept {}

}  // namespace tessary::install
#endif
