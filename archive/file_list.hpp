#pragma once
// An archive's file list (meta-files.txt): parsed strictly, kept in the tree
// when the archive is unpacked, and read back for removal only when it can
// be tied to the release that is installed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessary::install {

// The non-empty LF-separated lines in file order, byte for byte, without
// those that begin with "meta-". A line holding a control byte (below 0x20,
// or 0x7F) makes the whole list invalid: "invalid file list in <archive>:
// control character in line <n>".
result<std::vector<std::string>> parse_file_list(std::string_view text, std::string_view archive);

// Copies the file list out of {tree}/packages/{archive} into the tree's
// bookkeeping; an archive without one leaves nothing kept. Refuses an invalid
// list, so nothing is unpacked that could not be removed again.
status keep_file_list(const std::filesystem::path& tree, std::string_view archive);

// Removes the kept list of an archive that is no longer installed.
void drop_kept_file_list(const std::filesystem::path& tree, std::string_view archive);

// The list of the installed release of `archive`: the kept one, else that of
// the cached archive when its digest is `recorded_sha256` (or the record has
// none). "archive not found: <archive>" when neither is there; a cached
// archive of another release is refused with a message naming it.
result<std::vector<std::string>> installed_file_list(const std::filesystem::path& tree, std::string_view archive,
                                                      std::string_view recorded_sha256);

}  // namespace tessary::install
