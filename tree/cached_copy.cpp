/*
 * Decides whether a cached file can be kept, cheapest test first: an empty digest can settle the
 * answer without touching the disk, and hashing the whole file comes last.
 */
#include "tree/cached_copy.hpp"

#include <system_error>

#include "common/file_system.hpp"
#include "common/sha256.hpp"

namespace tessary::install {

bool cached_copy_good(const std::filesystem::path& file, std::string_view expected_sha256,
                      without_digest when_empty) {
    if (expected_sha256.empty() && when_empty == without_digest::fetch_again) return false;
    path_kind kind = path_kind::none;
    if (target_status(file, kind) || kind == path_kind::none) return false;
    if (expected_sha256.empty()) return true;
    const result<std::string> actual = sha256_file(file);
    // A failed hash holds no text, so that is tested before the comparison reads it.
    return actual && *actual == expected_sha256;
}

}  // namespace tessary::install
