#pragma once
// A transparent string hash, so maps keyed by archive path can be searched
// with a string_view without building a string.
#include <cstddef>
#include <functional>
#include <string_view>

namespace tessary::install {

struct path_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace tessary::install
