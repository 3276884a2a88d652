#pragma once
// What an uninstall or upgrade sets out to do to its tree, written down and
// on the disk before its first change: the archives leaving, each with the
// file list it is removed by, the archives arriving, and the records as they
// stand once it is done. A run that dies part-way (killed, the power lost,
// Ctrl-C) leaves it behind, and the next run on the tree finishes the work
// from it, so that no file is left that no record owns.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

struct leaving_archive {
    std::string archive;
    std::string sha256;               // its record's digest when the change began
    std::vector<std::string> files;   // the list it is removed by
};

struct planned_change {
    std::vector<leaving_archive> leaving;  // in removal order
    std::vector<std::string> arriving;     // in unpack order, each recorded in `records`
    installed_list records;                // as they stand once everything is done
};

// Writes the journal whole under a temporary name, flushes it and renames it
// into place; "cannot write <path>" when that fails, and no journal is there.
status write_change_journal(const std::filesystem::path& tree, const planned_change& change);

// The journal a run left; none when there is none, or it is not one this
// installer wrote whole.
std::optional<planned_change> read_change_journal(const std::filesystem::path& tree);

// The change is done (or ended with a failure its run reported): the
// journal goes, durably, so the next run does not finish it again.
void drop_change_journal(const std::filesystem::path& tree);

}  // namespace tessary::install
