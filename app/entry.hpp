#pragma once
// The program entry : arguments in, exit status out.
#include <iosfwd>

namespace tessary::install {

// Exit statuses of the entry point itself.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Parses the arguments, prints the help listing (on out) or the usage text and
// argument errors (on err), then runs the command's handler on the engine of
// {root}/{variant}. Exceptions derived from std::exception that leave the
// engine's construction or the handler are written on err, status 1.
// Handlers themselves write on the standard streams.
int run_installer(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// What the program's main does: interruptions routed, the console prepared,
// the command line taken as UTF-8, then run_installer on the standard streams.
int run_program(int argc, char** argv);

}  // namespace tessary::install
