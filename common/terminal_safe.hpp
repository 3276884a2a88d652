#pragma once
// Text that came from a repository, made safe to print on a terminal: a
// control byte (below 0x20, or 0x7F) could move the cursor or retitle the
// window, so each one is spelled as \xNN. Every other byte, UTF-8 included,
// passes unchanged.
#include <string>
#include <string_view>

namespace tessary::install {

std::string terminal_safe(std::string_view text);

}  // namespace tessary::install
