#pragma once
// Storing a verified index pair in a variant tree so that no reader ever sees
// half of it: each file is written under its name + ".tmp" and renamed into
// place, the archive before its signature.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::install {

// Creates the tree when missing, then replaces index.7z and index.7z.sig.
// `before_renames`, when given, runs once both temporaries are on the disk
// and before either is renamed: what must be kept before the pair changes
// (its dates, its key), so that a run killed between the renames leaves a
// pair the next run can finish. Ctrl-C is held off from then until both are
// renamed. False when anything fails, `before_renames` included; temporary
// files are removed on every failure.
bool write_local_index(const std::filesystem::path& tree, std::string_view archive, std::string_view signature,
                       const std::function<bool()>& before_renames = {});

// Completes a pair that a run killed between its renames left behind: the
// archive in place, its signature still under the temporary name. When the
// pair in place does not verify (or lacks its signature) and the archive
// with the waiting signature does, that is renamed into place. `keys` are
// those the pair may verify with (see verify_index_signature). Needs the
// tree lock. True when it completed one.
bool finish_interrupted_index(const std::filesystem::path& tree, const std::vector<std::string>& keys = {});

}  // namespace tessary::install
