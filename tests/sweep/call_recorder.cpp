/*
 * Logs file calls as they are about to happen and can kill the process just before a chosen one.
 * Each hook call is numbered, described and written under one lock, so the log's order is the
 * order of the numbers. In model mode it also records what was at the paths, copies files about to
 * be lost and follows written files by inode through renames. A run that ends by itself calls
 * finish to log its total.
 */
#include "tests/sweep/call_recorder.hpp"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessary::install::sweep {
namespace {

namespace fs = std::filesystem;

// Ends the process at once, with no destructors, exit handlers or stdio flushing, much as a crash
// would.
[[noreturn]] void die() {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::_Exit(137);
}

path_state state_of(const fs::path& path) {
    path_state state;
#ifndef _WIN32
    struct stat info {};
    // lstat describes a link itself, not its target. An empty path, such as the destination of a
    // call that has none, stays 'n' with zeros.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return state;
    state.kind = S_ISREG(info.st_mode) ? 'f' : S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : 'o';
    state.inode = static_cast<std::uint64_t>(info.st_ino);
    state.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
#else
    (void)path;
#endif
    return state;
}

}  // namespace

call_recorder::call_recorder(const fs::path& log, std::uint64_t stop, bool model)
    : log_(std::fopen(log.string().c_str(), "ab")), saved_(fs::path(log).concat(".saved")), stop_(stop), model_(model) {
    if (log_ == nullptr) throw std::runtime_error("cannot open " + log.string());
    if (model_) fs::create_directories(saved_);
}

call_recorder::~call_recorder() { std::fclose(log_); }

std::error_code call_recorder::operator()(const file_call& call) {
    const bool counts = changes_disk(call);
    // Closes tell the model which file a path held after it was created.
    if (!counts && !(model_ && call.operation == file_operation::close)) return {};
    const std::lock_guard lock(mutex_);
    logged_call c;
    c.seq = ++seq_;
    // A logged close gets 0 and uses up no number, so a stop number means the same call with or
    // without the model.
    c.counted = counts ? ++counted_ : 0;
    c.operation = operation_name(call.operation);
    c.truncate = call.operation == file_operation::create && call.mode == creation::truncate;
    c.path = call.path;
    c.destination = call.destination;
    if (model_) {
        c.at = state_of(call.path);
        c.at_destination = state_of(call.destination);
    }
    if (counts && c.counted == stop_) {
        // Whatever other threads do next waits on the lock until the process is gone.
        write(format_stop(c));
        die();
    }
    // Must come before the line is written, as it fills in c.saved, and before the hook returns,
    // while the doomed file is still there.
    if (model_) keep_track(call, c);
    write(format_call(c));
    if (model_ && call.operation == file_operation::flush_volume) {
        for (const auto& [inode, path] : written_) {
            const path_state now = state_of(path);
            // A path may hold another file by now, so its size counts only if the inode is still
            // the one written.
            if (now.kind == 'f' && now.inode == inode) write(format_durable({inode, now.size, c.seq}));
        }
    }
    return {};
}

void call_recorder::finish() {
    const std::lock_guard lock(mutex_);
    write(format_total(counted_));
}

void call_recorder::write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), log_);
    // Hands the line to the system at once; left in the stdio buffer, it would be lost when die
    // kills the process.
    std::fflush(log_);
}

// Copies what a removal or a replacing rename takes away, and follows the
// files this run wrote to their names.
void call_recorder::keep_track(const file_call& call, logged_call& c) {
    // The copy is named after the call's number, so call 12 saves to "12". A failed file copy
    // leaves c.saved empty.
    const auto save = [&](const fs::path& path, char kind) {
        const fs::path copy = saved_ / std::to_string(c.seq);
        std::error_code error;
        if (kind == 'f') {
            fs::copy_file(path, copy, error);
        } else if (kind == 'l') {
            // A link is kept as a small file holding its target's path, not the target's contents.
            const fs::path target = fs::read_symlink(path, error);
            if (std::FILE* f = error ? nullptr : std::fopen(copy.string().c_str(), "wb")) {
                std::fputs(target.string().c_str(), f);
                std::fclose(f);
            }
        }
        if (!error) c.saved = copy.filename().string();
    };
    switch (call.operation) {
        case file_operation::write:
            if (c.at.kind == 'f') written_[c.at.inode] = call.path;
            break;
        case file_operation::remove:
            if (c.at.kind == 'f' || c.at.kind == 'l') save(call.path, c.at.kind);
            written_.erase(c.at.inode);
            break;
        case file_operation::rename:
            if (c.at_destination.kind == 'f') save(call.destination, 'f');
            // Drops the replaced file before the moved one takes its name: renaming inode 7 from
            // a.tmp over inode 5 at a forgets 5 and maps 7 to a.
            written_.erase(c.at_destination.inode);
            if (auto found = written_.find(c.at.inode); found != written_.end()) found->second = call.destination;
            break;
        default:
            break;
    }
}

}  // namespace tessary::install::sweep
