#pragma once
// The steps that change a tree, shared by install, uninstall and upgrade.
// Each shows its own progress line and keeps the records in step with the
// files as it goes (see tree_records), so that installed.list describes the
// tree whenever the run ends.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/tree_records.hpp"
#include "archive/uninstall_engine.hpp"
#include "archive/unpack_engine.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// Removes the archives' files by their lists, in order, under the
// "Uninstall" line, stopping at a list with an error. Every archive of the
// batch leaves `records`, on the disk, before the first file goes; when the
// batch stops part-way, those whose turn never came are recorded again. A
// file an archive staying installed lists too stays, with that archive's
// bytes put back: such an archive leaves the records with the batch and is
// added to `returning`, for the caller to record again once nothing more is
// written over its files. So are `out_for_now`, archives that stay but are
// not in `records` (a run died while they were out). Without `shown` no line
// is drawn.
uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   tree_records& records, std::vector<std::string>& returning,
                                   const installed_list& out_for_now = {}, bool shown = true);

// Unpacks the archives in order under the "Unpack" line; each one is
// recorded, with its digest in `planned` (the records a change leaves), as
// soon as it is unpacked completely. The archives of the batch recorded
// already (unpacked again) all leave the records, on the disk, before the
// first file is written, and so does, before an archive's first file, every
// other recorded archive that lists a file it lists too, until the batch has
// written over it: no record ever claims a file while other bytes go into
// it. When the batch stops, those whose turn never came are as they were.
// Without `shown` no line is drawn.
unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const installed_list& planned, tree_records& records, bool shown = true);
// The same for archives that may still be arriving, with the digests the
// index gives them: `pipeline` unpacks `archives`, each once it has arrived,
// recorded as soon as it is written (the line may show it only later).
// `before_taking` runs once before the first other archive leaves the
// records (install writes down then what it set out to do).
unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records,
                                 const std::function<status()>& before_taking = {});

}  // namespace tessary::install
