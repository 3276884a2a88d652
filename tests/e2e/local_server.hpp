#pragma once
// Starting and stopping a server program of the tests on a loopback port:
// its own process (ended with the test process that made it), output to a
// file, ready once it accepts connections on its port.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::install::e2e {

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

// Runs argv[0] (a full path) with its arguments and waits up to 10 s for it
// to accept connections on `port`; its PID, or -1 when it exited or never
// listened (it is stopped then).
pid_t start_local_server(const std::vector<std::string>& argv, const std::filesystem::path& output,
                         std::uint16_t port);

// SIGTERM, then SIGKILL after 5 s; sets pid to -1.
void stop_local_server(pid_t& pid);

}  // namespace tessary::install::e2e
