#pragma once
// Runs another program from an argument vector (never through a shell), in a
// chosen working directory, and collects what it printed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

struct process_outcome {
    int exit_code = -1;   // -1 when the child did not exit normally
    std::string output;   // standard output and standard error together
};

// Called while the child runs, about every `every`, for progress displays.
struct while_running {
    std::function<void()> tick;
    std::chrono::milliseconds every{250};
};

// argv[0] is looked up on PATH when it has no slash. Fails only when the
// program cannot be started; a non-zero exit is reported in the outcome.
result<process_outcome> run_program(const std::vector<std::string>& argv,
                                    const std::filesystem::path& working_dir,
                                    const while_running& meanwhile = {});

}  // namespace tessary::install::repo
