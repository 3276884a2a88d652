#pragma once
// What a run leaves to tidy when Ctrl-C or a termination request ends it:
// its own temporary files and an unfinished console line. The platform's
// handler calls end_interrupted_run from a thread of its own (a signal
// thread on POSIX, the console control handler on Windows); the run itself
// keeps going until then, so everything here is guarded by one lock.
#include <filesystem>
#include <mutex>

namespace tessary::install {

// Files written under a temporary name until renamed into place; whatever
// is tracked when the run is interrupted is removed.
void track_temporary(const std::filesystem::path& path);
void untrack_temporary(const std::filesystem::path& path);

// Holds an interruption off while standard output is written, so the line
// is never cut in the middle, and records whether the line is left open.
class console_line_hold {
public:
    console_line_hold();
    console_line_hold(const console_line_hold&) = delete;
    console_line_hold& operator=(const console_line_hold&) = delete;

    // Whether standard output now ends inside a line (a progress line).
    void line_open(bool open);

private:
    std::unique_lock<std::mutex> lock_;
};

// Ends an open console line with a newline and removes the tracked
// temporaries: what end_interrupted_run does before it exits.
void tidy_interrupted_run();

// tidy_interrupted_run, then ends the process with status 130 (128 + SIGINT,
// what shells report for Ctrl-C) without running the program's own cleanup.
[[noreturn]] void end_interrupted_run();

}  // namespace tessary::install
