// POSIX terminals: isatty, TIOCGWINSZ and ANSI colour escapes.
#ifndef _WIN32

#include "console/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace tessary::install::terminal {
namespace {

int descriptor(std_stream stream) { return stream == std_stream::output ? STDOUT_FILENO : STDERR_FILENO; }

// The flush sends the escape out ahead of text written later by another route. Text pending in a
// C++ stream is the caller's to flush first, as print_highlighted does.
void write_escape(std_stream stream, const char* sequence) {
    std::FILE* file = stream == std_stream::output ? stdout : stderr;
    std::fputs(sequence, file);
    std::fflush(file);
}

}  // namespace

bool is_terminal(std_stream stream) { return ::isatty(descriptor(stream)) == 1; }

std::optional<std::size_t> output_width() {
    if (!is_terminal(std_stream::output)) return std::nullopt;
    winsize size{};
    // A terminal may report zero columns when its size is not known; that becomes "none", so a
    // caller never gets a width of 0.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return static_cast<std::size_t>(size.ws_col);
}

bool begin_highlight(std_stream stream) {
    if (!is_terminal(stream)) return false;
    write_escape(stream, "\x1b[1;31m");
    return true;
}

// Resets all attributes to the terminal's defaults, not to those in force earlier.
void end_highlight(std_stream stream) { write_escape(stream, "\x1b[0m"); }

}  // namespace tessary::install::terminal

#endif
