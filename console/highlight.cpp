#include "console/highlight.hpp"

#include <iostream>
#include <optional>

#include "console/terminal.hpp"

namespace tessary::install {

void print_highlighted(std::ostream& out, std::string_view text) {
    std::optional<terminal::std_stream> stream;
    if (&out == &std::cout) stream = terminal::std_stream::output;
    if (&out == &std::cerr) stream = terminal::std_stream::error;

    // The colour is switched on the descriptor, so pending text must go out first.
    if (stream) out.flush();
    if (stream && terminal::begin_highlight(*stream)) {
        out << text;
        out.flush();
        terminal::end_highlight(*stream);
        return;
    }
    out << text;
}

}  // namespace tessary::install
