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

}  // namespace tessary::install
