#pragma once
// Unpacking cached archives into a variant tree, one after the other,
// reporting the whole batch to one progress observer. Downloads, digests and
// installed.list are the callers' business.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sevenz/archive_arrivals.hpp"
#include "sevenz/decode_ahead.hpp"
#include "sevenz/memory_budget.hpp"
#include "archive/extract.hpp"
#include "sevenz/opened_archives.hpp"
#include "common/result.hpp"
#include "common/progress_observer.hpp"

namespace tessary::install {

// The unpacked size of {tree}/packages/{archive}; the file size when its
// header cannot be read; 0 when there is no regular file. Never fails.
std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive);
// The same through `opened`, which opens it once for the run.
std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive, opened_archives& opened);

// Unpacks {packages}/{archive} into the tree, with its entries' bytes from
// `source`, after keeping its file list there; "missing archive: <archive>"
// when it is not cached. The temporaries of streamed blocks are written down
// in the tree's journal first; an archive refused on the way keeps no list.
status unpack_one(const std::filesystem::path& packages, const std::filesystem::path& tree,
                  std::string_view archive, const unpack_progress& progress, entry_source& source);
// Asked with an archive's file list once it is kept, before its first file
// is written; a failure stops the archive there with its message.
using files_starting = std::function<status(const std::vector<std::string>& files)>;

// The same through the reader that has the archive open.
status unpack_one(const std::filesystem::path& tree, std::string_view archive, const unpack_progress& progress,
                  entry_source& source, archive_reader& reader, const files_starting& starting = {});

struct unpack_limits {
    unsigned threads = 1;  // threads decoding ahead of the one that writes
    // All that decoding holds at once: decoded bytes waiting to be written,
    // streamed blocks' dictionaries and parts, parallel decoders' buffers,
    // headers. An archive whose blocks need more is decoded by the writer
    // itself, one block at a time, with nothing decoded beside it.
    std::uint64_t budget = std::uint64_t{256} << 20;
};

// As many threads as the process may run at once, or TESSARY_UNPACK_THREADS
// when it holds a positive number.
unpack_limits default_unpack_limits();

// Sets the budget default_unpack_limits gives from now on (0: the built-in
// one), so a test can have blocks over it without decoding hundreds of MiB.
void set_default_unpack_budget(std::uint64_t budget);

struct unpack_outcome {
    // Archives of the list unpacked completely, from its start; on failure the
    // archive at this position is the one that failed.
    std::size_t completed = 0;
    std::string error;  // empty when every archive was unpacked
    bool never_arrived = false;  // the archive at `completed` never reached the cache
    bool ok() const noexcept { return error.empty(); }
};

// Unpacks the archives in list order, stopping at the first failure: later
// archives may have been decoded, but none of them is written. The batch is
// started after all archives are weighed, its total being the sum of their
// weights; an archive's figure moves while it is decoded and while it is
// written. Progress is reported on the calling thread.
unpack_outcome unpack_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                               progress_observer& progress, const unpack_limits& limits = default_unpack_limits());

// The same for archives that arrive in the cache while it runs: decoding
// ahead starts at construction, on each archive as it arrives, and write()
// writes each one once it and every archive before it have arrived. Its batch
// is started only once the arrivals are closed with every archive in (a
// fetch drawing a line of its own has ended), with the archives already
// written reported right away; when some archive never arrives, the archives
// before it are written, the outcome fails with "missing archive: " and its
// path, and no batch is reported at all.
class unpack_pipeline {
public:
    unpack_pipeline(const std::filesystem::path& tree, std::vector<std::string> archives,
                    archive_arrivals& arrivals, const unpack_limits& limits = default_unpack_limits());
    unpack_pipeline(const unpack_pipeline&) = delete;
    unpack_pipeline& operator=(const unpack_pipeline&) = delete;

    // Called as each archive is completely written, before the batch may
    // report it: with the index of the archive in the list.
    using written_callback = std::function<void(std::size_t index)>;
    // Called with an archive's index and file list before its first file is
    // written; a failure stops the batch there with its message.
    using starting_callback = std::function<status(std::size_t index, const std::vector<std::string>& files)>;

    // Once only, on one thread; progress is reported on that thread.
    unpack_outcome write(progress_observer& progress, const written_callback& on_written = {},
                         const starting_callback& on_starting = {});

private:
    std::filesystem::path tree_;
    std::vector<std::string> archives_;
    archive_arrivals& arrivals_;
    unpack_limits limits_;
    std::vector<std::filesystem::path> files_;  // in the cache; empty when the path is refused
    // All that decoding holds, whatever the thread count.
    memory_budget budget_;
    // Each archive opened once, by whichever step comes first.
    opened_archives opened_;
    decode_ahead ahead_;
};

}  // namespace tessary::install
