#pragma once
// Removing the files installed archives put into a variant tree, by each
// archive's own file list, reporting the whole batch to one progress
// observer. Which archives go, and in which order, is the callers' business.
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

#include "archive/staying_bytes.hpp"
#include "common/result.hpp"
#include "common/progress_observer.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

// One archive's file list, read ahead of removal so that the cached copy may
// be replaced in between (upgrade fetches new releases under the same path
// before removing the old files).
struct archive_file_list {
    std::string archive;
    std::vector<std::string> files;
    std::uint64_t weight = 0;  // bytes of the listed files present when read
    std::string error;         // why it could not be read; a batch stops at it
};

// The list of the installed release of `archive` (see installed_file_list);
// its message when there is none to be trusted.
result<archive_file_list> read_archive_file_list(const std::filesystem::path& tree, std::string_view archive,
                                                 std::string_view recorded_sha256);

// The same for a list at hand (one written down before a removal began).
archive_file_list listed_files(const std::filesystem::path& tree, std::string archive,
                               std::vector<std::string> files);

// What a listed line may remove: (tree / line) lexically normalized, when it
// lies strictly inside the tree, not inside the package cache, is none of the
// tree's own files, and its parent directory does not resolve (through links)
// to a place outside the tree or inside the cache. None otherwise.
std::optional<std::filesystem::path> removable_path(const std::filesystem::path& tree, std::string_view line);

// The files the lists would remove that an archive of `records` not among
// them also lists, and so keeps: each with the last such archive in record
// order (the one unpacked last, whose bytes it should hold) and its name for
// the file.
std::vector<staying_owner> shared_with_staying(const std::filesystem::path& tree,
                                              const std::vector<archive_file_list>& lists,
                                              const installed_list& records);

struct uninstall_outcome {
    // Archives of the list removed completely, from its start; on failure the
    // archive at this position is the one whose list could not be read.
    std::size_t completed = 0;
    std::string error;  // empty when every archive was removed
    bool ok() const noexcept { return error.empty(); }
};

// Asked before the first file of an archive goes (records it as leaving); a
// failure stops the batch at that archive with its message.
using removal_start = std::function<status(std::string_view archive)>;

// Removes the archives in list order, reading each list when its turn comes.
// A path that an archive of `records` staying installed also lists is kept;
// one that a later archive of the batch lists goes with that archive, which
// stays recorded until its turn.
// Each removed archive's kept list goes; with drop_records, its records leave
// `records` at once.
// The batch is started after every archive is weighed.
uninstall_outcome uninstall_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                     installed_list* records, bool drop_records, progress_observer& progress,
                                     const removal_start& starting = {});

// The same over lists read beforehand; nothing is read from the cache. A
// list with an error stops the batch at its turn with that error.
uninstall_outcome uninstall_listed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list* records, bool drop_records, progress_observer& progress,
                                   const removal_start& starting = {});

}  // namespace tessary::install
