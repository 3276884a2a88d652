#pragma once
// Uninstall and upgrade change a tree in steps that cannot be undone: old
// files go before new ones are unpacked. Each run writes down what it sets
// out to do before its first change (tree/change_journal), and a run that
// finds such a journal left behind finishes that work before anything else,
// so a killed or interrupted run never leaves files that no record owns.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tree_records.hpp"
#include "archive/uninstall_engine.hpp"
#include "archive/unpack_engine.hpp"
#include "tree/change_journal.hpp"

namespace tessary::install {

// The change that removes `leaving` (up to the first list that could not be
// read, where the run stops) and then unpacks `arriving`, each recorded with
// `digest_of` it, from the records as they stand now.
planned_change plan_change(const std::vector<archive_file_list>& leaving, const std::vector<std::string>& arriving,
                           const installed_list& records,
                           const std::function<std::string_view(std::string_view)>& digest_of);

// Writes the journal of `change` before its first step, once the cached
// archives it will unpack are durable; its message when it cannot. A change
// with nothing to do writes nothing.
status begin_change(const std::filesystem::path& tree, const planned_change& change);

// Unpacks the arriving archives in order, each recorded in `records` once
// all of its files are in place.
using arrival_unpack = std::function<unpack_outcome(tree_records& records)>;

// Makes the change and returns the command's exit status: writes the
// journal (once the cached archives it will unpack are durable; when that
// fails, the message and nothing changed), removes `leaving` by their lists
// in order, each archive leaving `records` before its first file goes, then
// unpacks; installed.list is written on every way out, and the journal goes
// once it is. Errors are printed as write_records_and_report prints them.
int apply_change(const std::filesystem::path& tree, const planned_change& change,
                 const std::vector<archive_file_list>& leaving, installed_list records,
                 const arrival_unpack& unpack = {});

// Finishes the change a dead or interrupted run left in its journal: each
// leaving archive still recorded leaves the records before its files go,
// the files of every leaving archive go (but those a recorded archive lists),
// every arriving archive not yet recorded is unpacked from the cache and
// recorded, and installed.list gets the planned records. Messages go to the
// error stream as the interrupted command would have printed them; the
// journal goes once the records are written. False when the change is left
// unfinished, its journal kept for a later run (the records could not be
// written, or a fault stopped it, told as one line): no other change may
// begin then. Called with the tree locked.
bool finish_interrupted_change(const std::filesystem::path& tree);

}  // namespace tessary::install
