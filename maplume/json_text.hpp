#pragma once
// Byte-level pieces of the writer: escaped strings and unsigned decimals, each
// with an exact size so that output can be written without capacity checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace maplume::details {

// Length of the quoted, escaped form of text.
std::size_t quoted_size(std::string_view text) noexcept;
// Writes '"', the escaped bytes and '"'; returns the position after them.
char* write_quoted(char* out, std::string_view text) noexcept;

std::size_t u64_size(std::uint64_t value) noexcept;
char* write_u64(char* out, std::uint64_t value) noexcept;

}  // namespace maplume::details
