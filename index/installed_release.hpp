#pragma once
// Which installed record stands for an index entry: its exact path, or
// another release of the same package in the same directory.
#include <string_view>

#include "index/schema.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

// The record with the entry's exact path, else the first installed release
// of the same package; nullptr when neither exists.
const installed_record* find_installed_for(const installed_list& list, const repository_entry& entry);

// Whether `record_path` names another release (name-version-revision.7z) of
// the entry's package in the same directory.
bool is_release_of(std::string_view record_path, const repository_entry& entry);

}  // namespace tessary::install
