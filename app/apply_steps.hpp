#pragma once
// The steps that change a tree, shared by install, uninstall and upgrade.
// Each shows its own progress line and keeps the records in step with the
// files, so that installed.list can always be written to describe the tree.
#include <filesystem>
#include <string>
#include <vector>

#include "archive/uninstall_engine.hpp"
#include "archive/unpack_engine.hpp"
#include "index/schema.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

// Removes the archives' files in order under the "Uninstall" line; each
// removed archive's records leave `records` at once. Should the removal
// throw, installed.list is written with what is left before the exception
// goes on.
uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                   installed_list& records);
// The same by file lists read beforehand.
uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list& records);

// What happens to the record of an archive that was not unpacked completely.
enum class unfinished_record {
    keep,    // its earlier files are still there
    forget,  // its earlier files were removed first
};

// Unpacks the archives in order under the "Unpack" line; each one unpacked
// completely is recorded with the digest the index gives it now.
unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const repository_index& index, installed_list& records,
                                 unfinished_record unfinished);
// The same for archives that may still be arriving: `pipeline` unpacks
// `archives`, each once it has arrived.
unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, installed_list& records,
                                 unfinished_record unfinished);

}  // namespace tessary::install
