/*
 * Reads a directory tree into a sorted map from relative path to kind and bytes, and lists how two
 * such maps differ. Both maps are keyed by path relative to their own directory, so trees in
 * different places can be compared.
 */
#include "tests/sweep/tree_image.hpp"

#include "tests/support/scratch_dir.hpp"

namespace tessary::install::sweep {

namespace fs = std::filesystem;

tree_image read_image(const fs::path& dir) {
    tree_image image;
    std::error_code error;
    // A missing directory, or a path that is not one, gives an empty image.
    if (!fs::is_directory(dir, error)) return image;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        image_entry entry;
        // Looks at the link itself, so a link to a file is kept as its target text, not as the
        // file's content.
        const fs::file_status status = it->symlink_status(error);
        if (fs::is_symlink(status)) {
            entry.kind = 'l';
            entry.bytes = fs::read_symlink(it->path(), error).string();
        } else if (fs::is_directory(status)) {
            entry.kind = 'd';
        } else if (fs::is_regular_file(status)) {
            entry.bytes = testing::read_bytes(it->path());
        } else {
            entry.kind = 'o';
        }
        image.emplace(it->path().lexically_relative(dir).generic_string(), std::move(entry));
    }
    return image;
}

std::string describe_difference(const tree_image& first, const tree_image& second, std::size_t limit) {
    std::string out;
    std::size_t shown = 0;
    // Counts past the limit too: 11 differences with limit 8 print 8 lines, then "... 3 more".
    const auto note = [&](const std::string& line) {
        if (shown++ < limit) out += line + "\n";
    };
    for (const auto& [path, entry] : first) {
        const auto found = second.find(path);
        if (found == second.end()) {
            note("only in first: " + path);
        } else if (!(found->second == entry)) {
            // Kind counts as well as content, so an empty file against a directory reads "0 and 0
            // bytes".
            note("differs: " + path + " (" + std::to_string(entry.bytes.size()) + " and " +
                 std::to_string(found->second.bytes.size()) + " bytes)");
        }
    }
    for (const auto& [path, entry] : second) {
        if (!first.contains(path)) note("only in second: " + path);
    }
    if (shown > limit) out += "... " + std::to_string(shown - limit) + " more\n";
    return out;
}

}  // namespace tessary::install::sweep
