// The root, the variant trees and the fixed names inside a tree.
#include "tree/layout.hpp"

#include <stdexcept>

#include "tree/module_path.hpp"

namespace tessary::install {

std::filesystem::path detect_root() {
    std::optional<std::filesystem::path> exe = details::module_file_name();
    if (!exe) throw std::runtime_error("detect_root: GetModuleFileNameW failed");
    std::filesystem::path path = std::move(*exe);
    // A relative path is resolved against the current directory, so the result is right only while
    // that is still the one the program was started in.
    if (!path.is_absolute()) path = std::filesystem::absolute(path);
    std::filesystem::path root = path.parent_path();
    if (root.empty()) root = std::filesystem::current_path();
    return root;
}

// Compares exactly: "Shared" and the empty text are not variants.
bool is_variant(std::string_view text) { return text == shared_variant || text == static_variant; }

std::filesystem::path tree_path(const std::filesystem::path& root, std::string_view variant) {
    // Checked before joining, since an absolute right-hand side would replace the root and ".."
    // would climb out of it.
    if (!is_variant(variant)) {
        throw std::runtime_error("unknown variant '" + std::string(variant) + "' (expected shared or static)");
    }
    return root / std::filesystem::path(variant);
}

// Like the functions below, this only joins names: it neither touches the disk nor checks that the
// tree exists.
std::filesystem::path lock_file_path(const std::filesystem::path& tree) { return tree / lock_file_name; }

std::filesystem::path installed_list_path(const std::filesystem::path& tree) { return tree / installed_list_name; }

std::filesystem::path package_cache_path(const std::filesystem::path& tree) { return tree / package_cache_name; }

std::filesystem::path set_aside_path(const std::filesystem::path& tree) {
    return package_cache_path(tree) / set_aside_name;
}

std::filesystem::path index_archive_path(const std::filesystem::path& tree) { return tree / index_archive_name; }

std::filesystem::path index_signature_path(const std::filesystem::path& tree) {
    return tree / index_signature_name;
}

std::filesystem::path temporary_index_path(const std::filesystem::path& file) {
    std::filesystem::path temporary = file;
    // += extends the last name instead of adding a component: index.7z becomes index.7z.tmp, in
    // the same directory, and stays distinct from index.7z.sig.tmp.
    temporary += ".tmp";
    return temporary;
}

std::filesystem::path accepted_index_made_path(const std::filesystem::path& tree) {
    // Dot names in the cache are the installer's own; no published archive has one.
    return package_cache_path(tree) / ".index-made";
}

std::filesystem::path trusted_statement_path(const std::filesystem::path& tree) {
    return package_cache_path(tree) / ".index-trust";
}
std::filesystem::path local_index_keys_path(const std::filesystem::path& tree) {
    return package_cache_path(tree) / ".index-keys";
}
std::filesystem::path temporary_journal_path(const std::filesystem::path& tree) {
    return package_cache_path(tree) / ".journal";
}

// The cache directory may not exist yet; write_change_journal tries to create it before writing
// here.
std::filesystem::path change_journal_path(const std::filesystem::path& tree) {
    return package_cache_path(tree) / ".changes";
}

std::filesystem::path kept_file_list_path(const std::filesystem::path& tree, const std::filesystem::path& archive) {
    // Directories in the archive path are kept, so "x/a.7z" gives installed.files/x/a.7z.txt. An
    // absolute archive path would discard the tree in this join, which is why it must be checked
    // beforehand.
    std::filesystem::path file = tree / file_lists_name / archive;
    file += ".txt";
    return file;
}

}  // namespace tessary::install
