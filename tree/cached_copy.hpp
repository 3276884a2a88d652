#pragma once
// Whether a file already in the package cache can stand for a download.
#include <filesystem>
#include <string_view>

namespace tessary::install {

// What a cached copy counts as when nothing gives a digest to check it against.
enum class without_digest {
    reuse,        // any existing copy is kept
    fetch_again,  // never trusted
};

// The file exists and its SHA-256 text equals `expected_sha256` exactly (no
// case folding); with an empty digest, it exists and `when_empty` is reuse.
// Never throws: a file that cannot be looked at or read is not good.
bool cached_copy_good(const std::filesystem::path& file, std::string_view expected_sha256,
                      without_digest when_empty);

}  // namespace tessary::install
