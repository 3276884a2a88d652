#pragma once
// The steps that change a tree, shared by install, uninstall and upgrade.
// Each shows its own progress line and keeps the records in step with the
// files as it goes (see tree_records), so that installed.list describes the
// tree whenever the run ends.
#include <filesystem>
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
// bytes put back first. `out_for_now`: archives that stay but are out of
// `records` (a run died while their bytes were being put back); they are
// recorded again before the first file goes. Without `shown` no line is drawn.
uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   tree_records& records, const installed_list& out_for_now = {},
                                   bool shown = true);

// Unpacks the archives in order under the "Unpack" line; each one is
// recorded, with the digest the index gives it now, as soon as it is
// unpacked completely. An archive not unpacked completely keeps the record
// it had, if any.
unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records);
// The same with the digests of `planned`, the records a change leaves;
// without `shown` no line is drawn.
unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const installed_list& planned, tree_records& records, bool shown = true);
// The same for archives that may still be arriving: `pipeline` unpacks
// `archives`, each once it has arrived. Each is recorded as soon as it is
// written, though the line may show it only later. Those recorded already
// (unpacked again) all leave the records, on the disk, before the first file
// is written; when the batch stops, those whose turn never came come back.
unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records);

}  // namespace tessary::install
