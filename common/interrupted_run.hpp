#pragma once
// What a run leaves to tidy when Ctrl-C or a termination request ends it:
// an unfinished console line, the records of a tree it was changing, and its
// own temporary files. The platform's handler calls end_interrupted_run from
// a thread of its own (a signal thread on POSIX, the console control handler
// on Windows); the run itself keeps going until then, so everything here is
// guarded by one lock, which the handler keeps until the process is gone.
#include <filesystem>
#include <functional>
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
    std::unique_lock<std::recursive_mutex> lock_;
};

// Holds an interruption off while the run changes what the interruption
// would write, so that it is never written half-changed. The holder may track
// temporaries and write the console meanwhile.
class interruption_hold {
public:
    interruption_hold();
    interruption_hold(const interruption_hold&) = delete;
    interruption_hold& operator=(const interruption_hold&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// What an interruption writes before the run's temporaries go: the records
// of a tree as far as the run has changed it. Called once, under the lock,
// after the console line is ended. Returns the writer it replaces; an empty
// one writes nothing.
using interruption_writer = std::function<void()>;
interruption_writer set_interruption_writer(interruption_writer writer);

// Ends an open console line with a newline, runs the interruption writer
// and removes the tracked temporaries: what end_interrupted_run does before
// it exits.
void tidy_interrupted_run();

// tidy_interrupted_run, then ends the process with status 130 (128 + SIGINT,
// what shells report for Ctrl-C) without running the program's own cleanup.
[[noreturn]] void end_interrupted_run();

}  // namespace tessary::install
