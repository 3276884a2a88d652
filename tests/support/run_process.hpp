#pragma once
// Runs a program as a child process and captures what it prints: for tests
// that run the real installer. The installer finds its root next to its own
// executable, so such tests copy it into a scratch directory first
// (copy_installer_to) and run the copy.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::install::testing {

struct process_result {
    int exit_status = -1;     // the exit code when the child exited normally
    int signal = 0;           // the terminating signal, 0 when it exited normally
    bool timed_out = false;   // killed after the timeout
    std::string out;          // standard output
    std::string err;          // standard error
};

struct process_options {
    std::filesystem::path working_directory{};  // empty: the caller's
    std::string input{};                         // fed to standard input, which is then closed
    // Environment changes on top of the caller's: a value sets, nullopt unsets.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    std::chrono::milliseconds timeout{60000};
};

// argv[0] is the program path (not searched on PATH; relative to the working
// directory; on Windows ".exe" is added when it has no extension) and also the
// child's argv[0].
process_result run_process(const std::vector<std::string>& argv, const process_options& options = {});

// The caller's environment with options.environment applied, as NAME=VALUE entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// What a Windows program writes in text mode (each line ending in CR LF)
// with the line ends of its POSIX twin; nothing when a line ends in a bare LF.
std::optional<std::string> crlf_to_lf(const std::string& text);

// Copies the file to dir (created if missing) keeping its permissions; returns the copy's path.
std::filesystem::path copy_executable_to(const std::filesystem::path& program, const std::filesystem::path& dir);

#ifdef TESSARY_BINARY_DIR
// The installer built for this build directory.
inline std::filesystem::path installer_binary() {
#ifdef _WIN32
    return std::filesystem::path(TESSARY_BINARY_DIR) / "tessary-install.exe";
#else
    return std::filesystem::path(TESSARY_BINARY_DIR) / "tessary-install";
#endif
}

// A copy of the installer in dir, so its root is dir.
inline std::filesystem::path copy_installer_to(const std::filesystem::path& dir) {
    return copy_executable_to(installer_binary(), dir);
}
#endif

}  // namespace tessary::install::testing
