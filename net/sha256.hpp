#pragma once
// SHA-256 of a file as lowercase hex: the only integrity check on archives.
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tessary::install {

// Reads the file once in 64 KiB blocks; "cannot read <path>" when it cannot be opened.
result<std::string> sha256_file(const std::filesystem::path& path);

std::string hex_lower(const unsigned char* bytes, std::size_t length);

}  // namespace tessary::install
