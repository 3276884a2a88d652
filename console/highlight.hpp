#pragma once
// Text that must stand out (warnings the user has to read before answering).
#include <ostream>
#include <string_view>

namespace tessary::install {

// Bright red when `out` is std::cout or std::cerr and that stream is a
// terminal; plain text everywhere else (files, pipes, string streams).
void print_highlighted(std::ostream& out, std::string_view text);

}  // namespace tessary::install
