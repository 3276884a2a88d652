#pragma once
// The root, its two variant trees and the fixed names inside a tree. Every
// module derives tree paths through these, never by spelling the names.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/path_text.hpp"

namespace tessary::install {

inline constexpr std::string_view shared_variant = "shared";
inline constexpr std::string_view static_variant = "static";
inline constexpr std::string_view lock_file_name = ".lock";
inline constexpr std::string_view installed_list_name = "installed.list";
inline constexpr std::string_view package_cache_name = "packages";
inline constexpr std::string_view index_archive_name = "index.7z";
inline constexpr std::string_view index_signature_name = "index.7z.sig";
inline constexpr std::string_view index_json_name = "index.json";
inline constexpr std::string_view index_meta_name = "index-meta.json";
// Inside the package cache: files other programs held when they had to be
// replaced or removed, until a later run finds them free.
inline constexpr std::string_view set_aside_name = ".aside";
// Each installed archive's file list, kept as it was when unpacked.
inline constexpr std::string_view file_lists_name = "installed.files";

// The directory holding the running executable; throws std::runtime_error
// "detect_root: GetModuleFileNameW failed" when its path cannot be had.
std::filesystem::path detect_root();

bool is_variant(std::string_view text);

// root / variant; throws std::runtime_error for any other variant text.
std::filesystem::path tree_path(const std::filesystem::path& root, std::string_view variant);

std::filesystem::path lock_file_path(const std::filesystem::path& tree);
std::filesystem::path installed_list_path(const std::filesystem::path& tree);
std::filesystem::path package_cache_path(const std::filesystem::path& tree);
std::filesystem::path set_aside_path(const std::filesystem::path& tree);
std::filesystem::path index_archive_path(const std::filesystem::path& tree);
std::filesystem::path index_signature_path(const std::filesystem::path& tree);
// Where index.7z or index.7z.sig is written before it is renamed into place:
// its path with ".tmp" appended.
std::filesystem::path temporary_index_path(const std::filesystem::path& file);
// {tree}/packages/.index-made: when the last index the tree accepted was made.
std::filesystem::path accepted_index_made_path(const std::filesystem::path& tree);
// {tree}/packages/.index-trust: the newest trust statement the tree verified.
std::filesystem::path trusted_statement_path(const std::filesystem::path& tree);
// {tree}/packages/.index-keys: the keys the local index pair may be signed
// with, when it is not the built-in one.
std::filesystem::path local_index_keys_path(const std::filesystem::path& tree);
// {tree}/packages/.journal: the temporaries a run is about to create.
std::filesystem::path temporary_journal_path(const std::filesystem::path& tree);
// {tree}/packages/.changes: what an uninstall or upgrade under way set out to do.
std::filesystem::path change_journal_path(const std::filesystem::path& tree);
// {tree}/installed.files/{archive}.txt; the archive path must be a checked cache path.
std::filesystem::path kept_file_list_path(const std::filesystem::path& tree, const std::filesystem::path& archive);

}  // namespace tessary::install
