#pragma once
// Object keys are matched by this 32-bit FNV-1a hash, never by their text.
#include <cstdint>
#include <string_view>

namespace maplume {

constexpr std::uint32_t fnv1a(std::string_view text) noexcept {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace maplume
