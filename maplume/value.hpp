#pragma once
// One JSON scalar, kept as a view into the owning document's text.
#include <cstdint>
#include <string_view>

namespace maplume {

enum class value_kind : std::uint8_t {
    null = 0,
    string = 1,
    integer = 2,
    real = 3,
    boolean = 4,
    absent = 5,
};

struct value_t {
    std::string_view text{};
    value_kind kind = value_kind::absent;

    // The bytes as text, whatever the kind; absent and null read as "".
    std::string_view str() const noexcept { return text; }
    bool present() const noexcept { return kind != value_kind::absent; }
};

}  // namespace maplume
