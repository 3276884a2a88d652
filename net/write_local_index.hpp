#pragma once
// Storing a verified index pair in a variant tree so that no reader ever sees
// half of it: each file is written under its name + ".tmp" and renamed into
// place, the archive before its signature.
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::install {

// Creates the tree when missing, then replaces index.7z and index.7z.sig.
// False when anything fails; temporary files are removed on every failure.
bool write_local_index(const std::filesystem::path& tree, std::string_view archive, std::string_view signature);

// Completes a pair that a run killed between its renames left behind: when
// the pair in place does not verify (or lacks a file) and the temporaries,
// each standing in for its file, make a pair that does, they are renamed
// into place, archive first. `index_key` is the key the pair must verify
// with (see verify_index_signature). Needs the tree lock. True when it
// completed one.
bool finish_interrupted_index(const std::filesystem::path& tree, std::string_view index_key = {});

}  // namespace tessary::install
