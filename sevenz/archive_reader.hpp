#pragma once
// Reading 7z archives: one named entry into memory, or the unpacked size.
// Every call opens the archive, works and closes it; errors come back as text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install {

// The bytes of the first non-directory entry named exactly `entry`
// ("entry not found in archive: <entry>" otherwise).
result<std::string> read_entry_from_file(const std::filesystem::path& archive, std::string_view entry);
// `name` is what messages call the bytes (the file they came from).
result<std::string> read_entry_from_memory(const void* data, std::size_t size, std::string_view entry,
                                           std::string_view name = {});

// Sum of the unpacked sizes of all non-directory entries.
result<std::uint64_t> unpacked_size(const std::filesystem::path& archive);

}  // namespace tessary::install
