// Whole-file locks on POSIX through boost::interprocess::file_lock (fcntl).
#ifndef _WIN32
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include "tree/file_lock.hpp"

namespace tessary::install::details {

struct locked_file {
    boost::interprocess::file_lock file;
};

// Destroying the boost object closes its descriptor, and that releases the lock.
void locked_file_closer::operator()(locked_file* file) const noexcept { delete file; }

// fcntl locks belong to the process, so a second attempt from the same process is not refused, and
// closing any other descriptor of this file here drops the lock too.
file_lock_attempt try_lock_file(const std::filesystem::path& path) {
    file_lock_attempt attempt;
    try {
        held_file_lock held(new locked_file);
        // The constructor throws when the file cannot be opened; the catch below then fills in the
        // error and leaves the lock null and busy false.
        held->file = boost::interprocess::file_lock(path.c_str());
        if (held->file.try_lock()) {
            attempt.lock = std::move(held);
        } else {
            attempt.busy = true;
        }
    } catch (const boost::interprocess::interprocess_exception& e) {
        attempt.error = e.what();
    }
    return attempt;
}

}  // namespace tessary::install::details
#endif
