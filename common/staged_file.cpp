#include "common/staged_file.hpp"

#include <array>
#include <utility>

#include "common/interrupted_run.hpp"

namespace tessary::install {

staged_file::staged_file(std::filesystem::path destination, std::filesystem::path temporary,
                         when_interrupted interrupted, durability kept)
    : destination_(std::move(destination)),
      temporary_(std::move(temporary)),
      track_(interrupted == when_interrupted::remove),
      kept_(kept) {}

staged_file::~staged_file() {
    if (created_ && !committed_) discard();
}

std::error_code staged_file::open() {
    committed_ = false;
    // Whatever an interrupted run (or anyone else) left under the temporary
    // name goes first: a link there must never be written through. A kept
    // file still open is closed first, or Windows could not replace it.
    (void)file_.close();
    if (auto error = remove_path(temporary_)) return error;
    if (auto error = create_file(temporary_, creation::exclusive, file_)) return error;
    if (!created_ && track_) track_temporary(temporary_);
    created_ = true;
    return {};
}

std::error_code staged_file::open_kept(const std::function<void(std::string_view)>& content) {
    committed_ = false;
    if (auto error = open_to_continue(temporary_, file_)) return error;
    std::array<char, 65536> buffer;
    for (;;) {
        std::size_t got = 0;
        if (auto error = file_.read(buffer.data(), buffer.size(), got)) {
            (void)file_.close();
            return error;
        }
        if (got == 0) break;
        content({buffer.data(), got});
    }
    if (!created_ && track_) track_temporary(temporary_);
    created_ = true;
    return {};
}

std::error_code staged_file::write(std::string_view bytes) { return file_.write(bytes.data(), bytes.size()); }

std::error_code staged_file::close() {
    if (!file_.is_open()) return {};
    // On the disk before any rename, so that a power loss leaves the old file
    // or the whole new one, never the new name over missing bytes.
    if (kept_ == durability::with_payload) return file_.close_payload();
    if (auto error = kept_ == durability::flushed ? file_.flush_to_disk() : std::error_code{}) {
        (void)file_.close();
        return error;
    }
    return file_.close();
}

std::error_code staged_file::commit() {
    if (auto error = close()) return error;
    if (auto error = rename_over(temporary_, destination_)) return error;
    committed_ = true;
    if (track_) untrack_temporary(temporary_);
    created_ = false;
    // And the rename itself made durable.
    if (kept_ != durability::flushed) return {};
    const std::filesystem::path directory = destination_.parent_path();
    return flush_directory(directory.empty() ? std::filesystem::path(".") : directory);
}

void staged_file::discard() {
    (void)file_.close();
    (void)remove_path(temporary_);
    if (created_ && track_) untrack_temporary(temporary_);
    created_ = false;
}

void staged_file::keep() {
    (void)file_.close();
    if (created_ && track_) untrack_temporary(temporary_);
    created_ = false;
}

}  // namespace tessary::install
