// Windows consoles: console modes, the screen buffer and text attributes.
#ifdef _WIN32

#include "console/terminal.hpp"

#include <windows.h>

#include <cstdio>

namespace tessary::install::terminal {
namespace {

HANDLE handle(std_stream stream) {
    return ::GetStdHandle(stream == std_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

void flush(std_stream stream) { std::fflush(stream == std_stream::output ? stdout : stderr); }

// Attributes in force before begin_highlight, per stream.
WORD saved_attributes[2] = {};

}  // namespace

bool is_terminal(std_stream stream) {
    // GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or pipe
    // gives false.
    const HANDLE h = handle(stream);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

std::optional<std::size_t> output_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(handle(std_stream::output), &info) == 0) return std::nullopt;
    // Both edges of the window rectangle are inclusive, hence the + 1: columns 0 to 119 make 120.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns <= 0) return std::nullopt;
    return static_cast<std::size_t>(columns);
}

bool begin_highlight(std_stream stream) {
    const HANDLE h = handle(stream);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // This query fails when the stream is not a console, so it also serves as the terminal test,
    // before anything is changed.
    if (::GetConsoleScreenBufferInfo(h, &info) == 0) return false;
    // Attributes apply to whatever is written after they are set, so buffered text must leave
    // first or it would turn red too.
    flush(stream);
    saved_attributes[stream == std_stream::output ? 0 : 1] = info.wAttributes;
    // Clears the foreground bits alone and so keeps the background: 0x17 becomes 0x1C.
    const WORD foreground = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    ::SetConsoleTextAttribute(h, static_cast<WORD>((info.wAttributes & ~foreground) | FOREGROUND_RED |
                                                   FOREGROUND_INTENSITY));
    return true;
}

// Call it only after begin_highlight returned true for the same stream; until then the saved
// attributes are zero.
void end_highlight(std_stream stream) {
    flush(stream);
    ::SetConsoleTextAttribute(handle(stream), saved_attributes[stream == std_stream::output ? 0 : 1]);
}

}  // namespace tessary::install::terminal

#endif
