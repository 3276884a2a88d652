#pragma once
// The one platform call behind the tree lock: an exclusive lock on a whole
// existing file, taken without waiting and held until the owner is destroyed
// (which closes the file). file_lock_posix.cpp and file_lock_windows.cpp.
#include <filesystem>
#include <memory>
#include <string>

namespace tessary::install::details {

struct locked_file;
struct locked_file_closer {
    void operator()(locked_file* file) const noexcept;
};
using held_file_lock = std::unique_ptr<locked_file, locked_file_closer>;

struct file_lock_attempt {
    held_file_lock lock;  // set when the lock was taken
    bool busy = false;    // another process holds it
    std::string error;    // why the attempt failed otherwise
};

file_lock_attempt try_lock_file(const std::filesystem::path& path);

}  // namespace tessary::install::details
