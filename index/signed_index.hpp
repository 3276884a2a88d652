#pragma once
// Opening the repository index pair: index.7z and its detached Ed25519
// signature. An index is only ever parsed after its signature verifies with
// the index key: the built-in one, or the one the tree's newest trust
// statement names.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "index/schema.hpp"

namespace tessary::install {

// The keys an index may be signed with, each 32 raw Ed25519 public key
// bytes; none: the built-in key alone.
using index_keys = std::vector<std::string>;

// The signature must be 64 raw bytes over exactly the archive's bytes, made
// by one of the keys. When none verifies, the last one's message.
status verify_index_signature(std::string_view archive, std::string_view signature, const index_keys& keys = {});

// Verifies, takes "index.json" out of the archive, parses it and checks that a
// non-empty base_url ends with "/". No file or network access.
result<repository_index> open_signed_index(std::string_view archive, std::string_view signature,
                                           const index_keys& keys = {});

}  // namespace tessary::install
