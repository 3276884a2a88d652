#pragma once
// A file that appears at its destination whole or not at all: written under
// a temporary name beside it, then renamed over it. The temporary is removed
// on every path that does not end in that rename, and by an interrupted run,
// unless its owner keeps it to write on later.
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "common/file_system.hpp"

namespace tessary::install {

// Whether a run ended by Ctrl-C removes the temporary (the default) or
// leaves it for a later run to continue.
enum class when_interrupted { remove, keep };

// Whether commit makes the file and its rename durable (the default), or
// leaves that to the system: for a file whose every later use checks it
// first (a downloaded archive, hashed again before it is unpacked), so that
// a power loss costs at most fetching it again; or treats it as a file of an
// archive's payload (close_payload), made durable with the payload by the one
// flush_payload that comes before any record names it.
enum class durability { flushed, checked_on_use, with_payload };

class staged_file {
public:
    staged_file(std::filesystem::path destination, std::filesystem::path temporary,
                when_interrupted interrupted = when_interrupted::remove, durability kept = durability::flushed);
    // Removes a temporary this object created and did not commit.
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& temporary() const { return temporary_; }

    // Creates the temporary exclusively, after removing whatever an
    // interrupted run left there (a link is removed, not followed).
    std::error_code open();
    // Opens the temporary that an earlier attempt or run kept, to write on
    // after its end; `content` is handed what it holds, from the start, in
    // pieces. Fails when there is none or it is not a regular file.
    std::error_code open_kept(const std::function<void(std::string_view)>& content);
    std::error_code write(std::string_view bytes);
    // Ends writing and closes the file, flushing it to the disk first when
    // flushed, and when with_payload where payload files are flushed one by
    // one. A failure means the temporary may lack bytes.
    std::error_code close();
    // Closes when still open, renames over the destination and, when flushed,
    // flushes the directory, so the rename survives a power loss. After a
    // failed rename the temporary stays, so the caller may try again; after a failed
    // directory flush the file is in place and committed() is true.
    std::error_code commit();
    bool committed() const { return committed_; }
    // Closes and removes the temporary, whoever made it; errors are ignored.
    void discard();
    // Closes the temporary and leaves it for open_kept; errors are ignored.
    void keep();

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    output_file file_;
    bool track_;  // an interrupted run removes the temporary
    durability kept_;
    bool created_ = false;
    bool committed_ = false;
};

}  // namespace tessary::install
