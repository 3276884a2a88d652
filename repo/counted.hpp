#pragma once
// Counts in messages read as English: "1 archive", "3 archives".
#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::install::repo {

inline std::string counted(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace tessary::install::repo
