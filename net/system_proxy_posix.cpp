// The system proxy on POSIX: there is no system-wide setting beyond the
// environment, which the proxy rules read themselves.
#ifndef _WIN32
#include "net/proxy_config.hpp"

namespace tessary::install {

std::optional<system_proxy_setting> read_system_proxy() { return std::nullopt; }

}  // namespace tessary::install
#endif
