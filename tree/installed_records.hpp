#pragma once
// installed.list: the tree's only record of which archives are unpacked.
// One line per archive: the path, then a space and the digest when there is one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::install {

struct installed_record {
    std::string path;
    std::string sha256;  // as the index gave it when unpacked; may be empty

    bool operator==(const installed_record&) const = default;
};

using installed_list = std::vector<installed_record>;

// Records in file order; a missing or unreadable file reads as empty.
installed_list read_installed(const std::filesystem::path& tree);

// Replaces installed.list whole: written beside it under a temporary name,
// then renamed over it, so a failed write leaves the previous list intact.
// On failure sets `error` to "cannot write <path of installed.list>".
bool write_installed(const std::filesystem::path& tree, const installed_list& list, std::string& error);

// First record with exactly this path, or nullptr.
const installed_record* find_installed(const installed_list& list, std::string_view path);

// Replaces the digest of an existing record in place, else appends one.
void upsert_installed(installed_list& list, std::string_view path, std::string_view sha256);

// Removes every record with this path.
void erase_installed(installed_list& list, std::string_view path);

// Whether `record_path` names a release (name-version-revision.7z, the
// version dotted digits, the revision digits) of the package `package_name`
// in the directory of `archive_path`, after folding "." and "..".
bool is_release_path(std::string_view record_path, std::string_view archive_path,
                     std::string_view package_name);

}  // namespace tessary::install
