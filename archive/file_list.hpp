#pragma once
// An archive's file list (meta-files.txt): parsed strictly, kept in the tree
// when the archive is unpacked, and read back for removal only when it can
// be tied to the release that is installed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/same_file.hpp"

namespace tessary::install {

// Ceilings on one list, so that a small archive cannot make its install and
// every later removal hold or resolve an unbounded number of lines. Real
// toolchain packages list tens of thousands of files in a few MiB.
struct file_list_limits {
    std::size_t max_bytes = std::size_t{64} << 20;  // 64 MiB
    std::size_t max_lines = 1'000'000;              // LF-separated lines, empty ones included
};

class archive_reader;

// The non-empty LF-separated lines in file order, byte for byte, without
// those that begin with "meta-". The whole list is invalid ("invalid file
// list in <archive>: ...") when it is larger than the limits ("larger than
// <n> bytes", "more than <n> lines"), or a line holds a control byte (below
// 0x20, or 0x7F: "control character in line <n>"), or, under the Windows
// name rules, a stream separator ("colon in line <n>") or a device name
// such as CON, NUL or COM1 as a component ("device name in line <n>").
result<std::vector<std::string>> parse_file_list(std::string_view text, std::string_view archive,
                                                 const file_list_limits& limits = {},
                                                 name_matching matching = native_name_matching);

// Copies the file list out of {tree}/packages/{archive} into the tree's
// bookkeeping; an archive without one leaves nothing kept. Refuses an invalid
// list, so nothing is unpacked that could not be removed again.
status keep_file_list(const std::filesystem::path& tree, std::string_view archive,
                      const file_list_limits& limits = {});
// The same, read through the archive's open reader.
status keep_file_list(const std::filesystem::path& tree, std::string_view archive, archive_reader& reader,
                      const file_list_limits& limits = {});

// The same, from the list as read (or the reason it could not be); the
// list's lines once kept, none for an archive without one.
result<std::vector<std::string>> keep_file_list_text(const std::filesystem::path& tree, std::string_view archive,
                                                     const result<std::string>& list,
                                                     const file_list_limits& limits = {});

// Removes the kept list of an archive that is no longer installed.
void drop_kept_file_list(const std::filesystem::path& tree, std::string_view archive);

// Whether {tree}/packages/{archive} is a file and, when `recorded_sha256` is
// not empty, has that digest (in either letter case): the installed release.
bool cached_is_recorded_release(const std::filesystem::path& tree, std::string_view archive,
                                std::string_view recorded_sha256);

// The list of the installed release of `archive`: the kept one, else that of
// the cached archive when its digest is `recorded_sha256` (or the record has
// none). "archive not found: <archive>" when neither is there; a cached
// archive of another release is refused with a message naming it.
result<std::vector<std::string>> installed_file_list(const std::filesystem::path& tree, std::string_view archive,
                                                      std::string_view recorded_sha256,
                                                      const file_list_limits& limits = {});

}  // namespace tessary::install
