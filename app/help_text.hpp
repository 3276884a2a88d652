#pragma once
// The two built-in help texts.
#include <string>
#include <string_view>

#include "app/option_table.hpp"

namespace tessary::install {

// The fixed usage summary; argv0 appears exactly as received.
std::string usage_text(std::string_view argv0);

// The listing generated from the option set: "BASENAME:" then one line per
// option, positional values shown, headers padded to the longest one.
std::string help_listing(std::string_view argv0, const program_options& parsed);

}  // namespace tessary::install
