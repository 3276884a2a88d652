#pragma once
// Unpacking a whole 7z archive into a directory with byte progress.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.hpp"

namespace tessary::install {

class archive_reader;
class entry_source;
class temporary_journal;

// Called after every file entry, skipped ones included, with the unpacked
// bytes done so far and the archive's total.
using unpack_progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Unpacks every entry in archive order under `destination`, except top-level
// files named "meta-*". Each solid block is decoded once. Stops at the first
// error; files written before it stay. Entry names that are absolute, rooted
// or climb out with ".." stop the run before anything is written for them.
status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress);
// The same with each entry's bytes taken from `source`. The temporaries of
// streamed blocks are written down in `journal` (may be null) before they
// are created.
status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress, entry_source& source,
                       temporary_journal* journal = nullptr);
// The same for the archive `reader` has open.
status extract_archive(archive_reader& reader, const std::filesystem::path& destination,
                       const unpack_progress& progress, entry_source& source,
                       temporary_journal* journal = nullptr);

}  // namespace tessary::install
