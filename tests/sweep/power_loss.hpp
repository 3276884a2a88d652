#pragma once
// What a power loss leaves of a run, modelled from its call log (see the
// crash runner). The run was stopped dead before a call; a power loss at that
// moment also loses what no flush had made durable yet:
// - the bytes of a file written since the last flush that covers it (its
//   own flush, or a flush of the whole volume): the file keeps the size it
//   had at that flush, or 0 when none came since it was created or emptied;
// - a creation, rename or removal in a directory that no later flush of that
//   directory (for a rename: of the destination's) or of the whole volume
//   covered may be undone. A file's own flush does not make its name durable.
// The file systems keep their metadata in a journal that a crash replays in
// order, so the names undone are at most these; two images bound what can be
// seen: every such change kept, and every one undone.
#include <filesystem>

#include "tests/sweep/call_log.hpp"

namespace tessary::install::sweep {

// Cuts every file under `tree` that the run wrote after its last covering
// flush back to its durable size. Run on the tree the stopped run left,
// before anything else moves a file there (files are known by identity).
void lose_unflushed_bytes(const call_log& log, const std::filesystem::path& tree);

// Undoes, latest first, every creation, rename and removal under `tree`
// that no later flush made durable; removed and replaced files come back
// from the copies in `saved` with their durable bytes. Run after
// lose_unflushed_bytes on the same tree.
void undo_unflushed_names(const call_log& log, const std::filesystem::path& tree,
                          const std::filesystem::path& saved);

}  // namespace tessary::install::sweep
