#pragma once
// The last step of every command that changes the tree: installed.list is
// written whatever happened before, so it always describes the tree.
#include <functional>
#include <string>

#include "app/tree_records.hpp"

namespace tessary::install {

// Writes the records, prints the step's error (when it failed) and then the
// write's, and returns the exit status: 0 only when both succeeded.
// `once_written` runs when the records reached installed.list.
int write_records_and_report(tree_records& records, bool step_ok, const std::string& step_error,
                             const std::function<void()>& once_written = {});

}  // namespace tessary::install
