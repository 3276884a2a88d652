#pragma once
// What a tree keeps of its repository's trust statements, beside the index
// dates inside the package cache: the newest statement it verified, and the
// keys its local index pair may be signed with. Until it keeps any, the key
// built into the program is statement 1.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/trust_statement.hpp"

namespace tessary::install {

// Statement 1: the key the program was built with.
result<trust_statement> built_in_statement();

// The newest statement a tree has verified (trusted_statement_path), or the
// built-in one when it keeps none. A kept file that does not read as a
// statement is an error ("invalid trust statement <path>").
result<trust_statement> read_kept_statement(const std::filesystem::path& tree);
// Keeps it there, on the disk before it returns; false when it cannot.
bool keep_statement(const std::filesystem::path& tree, const trust_statement& statement);

// The keys the tree's local index pair may be signed with
// (local_index_keys_path): none for the built-in key alone, when none are
// kept. Two while a pair signed by a new key replaces one signed by the old:
// whichever the pair in place carries verifies it. A kept file that holds
// no keys reads as one key that verifies nothing.
std::vector<std::string> read_local_index_keys(const std::filesystem::path& tree);
// The keys in use: those kept, else the built-in one.
std::vector<std::string> index_keys_in_use(const std::filesystem::path& tree);
// Keeps `keys` there, on the disk before it returns, unless they are the
// keys already in use; false when it cannot.
bool keep_local_index_keys(const std::filesystem::path& tree, const std::vector<std::string>& keys);

}  // namespace tessary::install
