#pragma once
// Removing the files installed archives put into a variant tree, by each
// archive's own file list, with a single "Uninstall" progress line for the
// whole batch. Which archives go, and in which order, is the callers' business.
//
// A listed line only ever removes something strictly inside the tree, outside
// the package cache and other than the tree's own bookkeeping files (lock,
// installed.list, index pair); every other line is skipped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "console/progress_display.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

using removed_bytes = std::function<void(std::uint64_t)>;

// One archive's file list, read from its cached copy ahead of removal so that
// the cached copy may be replaced in between (upgrade fetches new releases
// under the same path before removing the old files).
struct archive_file_list {
    std::string archive;
    std::vector<std::string> files;
    std::uint64_t weight = 0;  // bytes of the listed files present when read
};

// The list of {tree}/packages/{archive}; the reader's message ("archive not
// found: <archive>", ...) when it cannot be read.
result<archive_file_list> read_archive_file_list(const std::filesystem::path& tree, std::string_view archive);

// What a listed line may remove: (tree / line) lexically normalized, when it
// lies strictly inside the tree, not inside the package cache, is none of the
// tree's own files, and its parent directory does not resolve (through links)
// to a place outside the tree or inside the cache. None otherwise.
std::optional<std::filesystem::path> removable_path(const std::filesystem::path& tree, std::string_view line);

// Bytes of the regular files the lines name that removal may touch.
std::uint64_t listed_files_size(const std::filesystem::path& tree, const std::vector<std::string>& files);

// Removes what the lines name, in order: files and links, directories only
// when empty; failures of single removals are ignored. Each line reports the
// size it had (0 unless a regular file). Emptied parent directories are
// removed up to, never including, the tree. An error while looking into a
// parent directory is thrown as std::filesystem::filesystem_error.
void remove_listed_files(const std::filesystem::path& tree, const std::vector<std::string>& files,
                         const removed_bytes& removed);

// Reads the archive's list, then removes by it. False with `error` set, and
// nothing removed, when the list cannot be read.
bool remove_archive_files(const std::filesystem::path& tree, std::string_view archive, std::string& error,
                          const removed_bytes& removed);

struct uninstall_outcome {
    // Archives of the list removed completely, from its start; on failure the
    // archive at this position is the one whose list could not be read.
    std::size_t completed = 0;
    std::string error;  // empty when every archive was removed
    bool ok() const noexcept { return error.empty(); }
};

// Removes the archives in list order, reading each list when its turn comes.
// With drop_records, each removed archive's records leave `records` at once.
// The display is started after every archive is weighed and finished on
// every exit; an empty list draws nothing.
uninstall_outcome uninstall_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                     installed_list* records, bool drop_records, progress_display& display);

// The same over lists read beforehand; nothing is read from the cache.
uninstall_outcome uninstall_listed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list* records, bool drop_records, progress_display& display);

}  // namespace tessary::install
