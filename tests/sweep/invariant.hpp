#pragma once
// What must hold of a tree wherever a run stopped: installed.list is whole
// and names only archives whose every file is in place with that archive's
// bytes (or those of an archive recorded after it, for a path both ship);
// every other bookkeeping file is whole (a new kept file list, until its
// archive is recorded, is part of that archive's unpacking).
#include <map>
#include <string>
#include <vector>

#include "tests/sweep/tree_image.hpp"

namespace tessary::install::sweep {

struct archive_payload {
    std::string sha256;
    std::map<std::string, std::string> files;  // path in the tree -> bytes
};

struct invariant_context {
    std::map<std::string, archive_payload> archives;  // by archive path
    tree_image before;    // the tree the command started on
    tree_image finished;  // the tree an uninterrupted run leaves
    std::string line_end = "\n";
};

// Each way the tree breaks the invariant, one line each; empty when it holds.
std::vector<std::string> check_tree(const tree_image& tree, const invariant_context& context);

}  // namespace tessary::install::sweep
