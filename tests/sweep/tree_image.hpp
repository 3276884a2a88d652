#pragma once
// Everything under a directory, read into memory, to compare trees whole:
// the tree a rerun leaves against the one an uninterrupted run leaves.
#include <filesystem>
#include <map>
#include <string>

namespace tessary::install::sweep {

struct image_entry {
    char kind = 'f';     // f file, d directory, l link, o other
    std::string bytes;   // a file's content, a link's target
    friend bool operator==(const image_entry&, const image_entry&) = default;
};

// Paths relative to the directory, '/' between names.
using tree_image = std::map<std::string, image_entry>;

tree_image read_image(const std::filesystem::path& dir);

// The differences, one line each ("only in first: ...", "differs: ..."),
// at most `limit` of them; empty when the images are equal.
std::string describe_difference(const tree_image& first, const tree_image& second, std::size_t limit = 8);

}  // namespace tessary::install::sweep
