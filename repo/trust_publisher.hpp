#pragma once
// A repository's trust statements, as the publisher writes them: statement
// N+1 from statement N, signed with the root keys it is given, and refused
// unless those meet both N's threshold and its own. Statement 1 is the key
// installers are built with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/trust_statement.hpp"

namespace tessary::install::repo {

struct statement_request {
    std::filesystem::path repo_dir;
    std::filesystem::path first_key;               // the public key installers are built with
    std::vector<std::filesystem::path> root_keys;  // public keys (PEM) of the new statement
    std::uint64_t threshold = 1;
    std::filesystem::path index_key;                  // public key (PEM) that signs the index from now on
    std::vector<std::filesystem::path> signing_keys;  // private keys (PEM) that sign the statement
    std::chrono::system_clock::time_point made = std::chrono::system_clock::now();
    std::chrono::days valid_for{365};
};

// The statements in the directory from statement 1 (`first_key`) on, each
// verified by the one before, as an installer follows them; the newest.
result<trust_statement> read_repository_chain(const std::filesystem::path& repo_dir,
                                              const std::filesystem::path& first_key);

// The newest statement file in the directory, read but not verified; none
// when the repository has no statements.
result<std::optional<trust_statement>> newest_repository_statement(const std::filesystem::path& repo_dir);

// Writes trust-N.json.sig and then trust-N.json for the statement after the
// newest; returns it.
result<trust_statement> publish_statement(const statement_request& request);

}  // namespace tessary::install::repo
