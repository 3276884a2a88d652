#pragma once
// Checking a published repository the way the installer will meet it: the
// trust statements and the index signature, every archive's size and digest, and the agreement between
// the index and the dependency lists that is checked before any download.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::install::repo {

struct verify_report {
    std::size_t archives = 0;
    std::vector<std::string> problems;  // one line each; empty means sound
};

// `public_key` is the key installers are built with: the repository's trust
// statements are followed from it and the index checked against the newest's
// index key, which must not have expired at `now`. `variant` may be empty to
// accept either tree.
verify_report verify_repository(const std::filesystem::path& repo_dir, const std::filesystem::path& public_key,
                                const std::string& variant,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tessary::install::repo
