// POSIX processes: arguments and terminals are bytes already; SIGINT and
// SIGTERM are routed by route_interruptions (interrupt_signals_posix.cpp).
#ifndef _WIN32
#include "app/process_setup.hpp"

namespace tessary::install {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_console() {}

}  // namespace tessary::install
#endif
