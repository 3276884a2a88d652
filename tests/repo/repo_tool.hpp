#pragma once
// Running tessary-repo and the command-line tools the tests check it with.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_process.hpp"

namespace tessary::install::repo_testing {

// A program found on PATH, or the bare name when it is not there (the run then fails).
inline std::string program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return std::string(name);
}

inline testing::process_result run_repo_tool(std::vector<std::string> args,
                                             const testing::process_options& options = {}) {
    args.insert(args.begin(), TESSARY_BINARY_DIR "/tessary-repo");
    return testing::run_process(args, options);
}

inline testing::process_result run_on_path(std::string_view program, std::vector<std::string> args) {
    args.insert(args.begin(), program_on_path(program));
    return testing::run_process(args);
}

}  // namespace tessary::install::repo_testing
