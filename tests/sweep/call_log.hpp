#pragma once
// What the crash runner writes down about the file calls of one run, one
// line per call, in the order their hooks were asked: the driver reads it to
// learn where a run stopped and to model what a power loss there leaves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.hpp"

namespace tessary::install::sweep {

// The calls a sweep stops at: everything that can change what is on the disk.
bool changes_disk(const file_call& call);
std::string_view operation_name(file_operation operation);

// What was at a path just before the call: nothing, a file, a directory,
// a link or something else, with a regular file's identity and size.
struct path_state {
    char kind = 'n';  // n f d l o
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

struct logged_call {
    std::uint64_t seq = 0;     // order of the hooks, 1 up, counting every logged call
    std::uint64_t counted = 0;  // the stop number when the call changes the disk, else 0
    std::string operation;      // operation_name
    bool truncate = false;      // a create that empties a file already there
    path_state at;              // the path
    path_state at_destination;  // a rename's destination
    // Where a copy of the file the call removes or replaces is kept (empty: none).
    std::string saved;
    std::filesystem::path path;
    std::filesystem::path destination;
};

// After a whole-volume flush: a file written this run, and its size then.
struct durable_size {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t after_seq = 0;  // the flush it belongs to
};

struct call_log {
    std::vector<logged_call> calls;
    std::vector<durable_size> volume_flushed;
    std::optional<std::uint64_t> total;    // counted calls of a run that ended by itself
    std::optional<logged_call> stopped_at;  // the call the run was stopped before
};

std::string format_call(const logged_call& call);
std::string format_durable(const durable_size& size);
std::string format_stop(const logged_call& call);
std::string format_total(std::uint64_t total);
call_log parse_call_log(const std::string& text);

}  // namespace tessary::install::sweep
