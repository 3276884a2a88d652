#pragma once
// The little the console layer needs from the platform: whether a standard
// stream is a terminal, its width, and switching it to a highlight colour.
// Each platform implements this in its own file (terminal_<platform>.cpp).
#include <cstddef>
#include <optional>

namespace tessary::install::terminal {

enum class std_stream { output, error };

bool is_terminal(std_stream stream);

// Columns of the terminal behind standard output; none when it is not one.
std::optional<std::size_t> output_width();

// Starts writing bright red on a terminal; false (and no change) when the
// stream is not one. end_highlight restores the normal colours.
bool begin_highlight(std_stream stream);
void end_highlight(std_stream stream);

}  // namespace tessary::install::terminal
