#pragma once
// The tree's own copy of the signed index: {tree}/index.7z and index.7z.sig.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "index/schema.hpp"

namespace tessary::install {

// Three outcomes: an index (error empty); no index and no error (the tree has
// no local copy); no index and the reason.
struct local_index_result {
    std::optional<repository_index> index;
    std::string error;
};

// Loads and opens the local pair; it is verified exactly like a fetched one,
// with the key it was accepted under (read_local_index_keys).
// A pair that fails while an index temporary lies beside it was left by an
// interrupted update, and the message says so and to run update; one whose
// missing file has its temporary beside it is no local copy.
local_index_result load_local_index(const std::filesystem::path& tree);

// The whole file in binary; false with "cannot read <path>" on failure.
bool read_whole_file(const std::filesystem::path& path, std::string& bytes, std::string& message);

// The first entry in index order whose path text equals `path` byte for byte.
const repository_entry* find_archive_by_path(const repository_index& index, std::string_view path);

}  // namespace tessary::install
