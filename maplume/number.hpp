#pragma once
// Numbers are kept as token text; these turn that text into a value on demand.
#include <cstdint>
#include <optional>
#include <string_view>

#include "maplume/value.hpp"

namespace maplume {

// Decimal digits up to 18446744073709551615, or "0x"/"0X" followed by at most
// 64 significant bits of hex digits. No sign, no spaces, nothing after.
std::optional<std::uint64_t> to_uint64(std::string_view text) noexcept;

// The number a record field stands for: only integer tokens count, anything
// else (absent, null, a string, a real, an out-of-range token) reads as 0.
std::uint64_t u64_or_zero(const value_t& value) noexcept;

}  // namespace maplume
