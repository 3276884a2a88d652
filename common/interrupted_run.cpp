#include "common/interrupted_run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <utility>

#include "common/file_system.hpp"

namespace tessary::install {
namespace {

struct run_state {
    // Recursive: the writer, run by the handler under the lock, stages its
    // file like any other and so tracks a temporary.
    std::recursive_mutex lock;
    // A list: temporaries mostly go in the order they came, many thousands
    // of them for one streamed block, so the oldest goes in constant time.
    std::list<std::filesystem::path> temporaries;
    bool line_open = false;
    interruption_writer writer;
};

run_state& state() {
    // Never destroyed: an interruption may come while static objects are torn down.
    static run_state* const shared = new run_state;
    return *shared;
}

constexpr int interrupted_status = 130;

}  // namespace

void track_temporary(const std::filesystem::path& path) {
    run_state& s = state();
    std::lock_guard hold(s.lock);
    s.temporaries.push_back(path);
}

void untrack_temporary(const std::filesystem::path& path) {
    run_state& s = state();
    std::lock_guard hold(s.lock);
    const auto found = std::find(s.temporaries.begin(), s.temporaries.end(), path);
    if (found != s.temporaries.end()) s.temporaries.erase(found);
}

console_line_hold::console_line_hold() : lock_(state().lock) {}

void console_line_hold::line_open(bool open) { state().line_open = open; }

interruption_hold::interruption_hold() : lock_(state().lock) {}

interruption_writer set_interruption_writer(interruption_writer writer) {
    run_state& s = state();
    std::lock_guard hold(s.lock);
    return std::exchange(s.writer, std::move(writer));
}

namespace {

void tidy_locked(run_state& s) {
    if (s.line_open) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        s.line_open = false;
    }
    // Before the temporaries go: writing the records may stage a file too.
    if (interruption_writer writer = std::exchange(s.writer, nullptr)) writer();
    for (const std::filesystem::path& path : s.temporaries) (void)remove_path(path);
    s.temporaries.clear();
}

}  // namespace

void tidy_interrupted_run() {
    run_state& s = state();
    std::lock_guard hold(s.lock);
    tidy_locked(s);
}

void end_interrupted_run() {
    run_state& s = state();
    // Kept until the process is gone: the run cannot start another
    // temporary or another line meanwhile.
    s.lock.lock();
    tidy_locked(s);
    std::fflush(stdout);
    std::_Exit(interrupted_status);
}

}  // namespace tessary::install
