#pragma once
// Unpacking cached archives into a variant tree, one after the other,
// reporting the whole batch to one progress observer. Downloads, digests and
// installed.list are the callers' business.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extract.hpp"
#include "common/result.hpp"
#include "common/progress_observer.hpp"

namespace tessary::install {

// The unpacked size of {tree}/packages/{archive}; the file size when its
// header cannot be read; 0 when there is no regular file. Never fails.
std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive);

// Unpacks {packages}/{archive} into the tree after keeping its file list
// there; "missing archive: <archive>" when it is not cached.
status unpack_one(const std::filesystem::path& packages, const std::filesystem::path& tree,
                  std::string_view archive, const unpack_progress& progress);

struct unpack_outcome {
    // Archives of the list unpacked completely, from its start; on failure the
    // archive at this position is the one that failed.
    std::size_t completed = 0;
    std::string error;  // empty when every archive was unpacked
    bool ok() const noexcept { return error.empty(); }
};

// Unpacks the archives in list order, stopping at the first failure. The
// batch is started after all archives are weighed, its total being the sum of
// their weights.
unpack_outcome unpack_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                               progress_observer& progress);

}  // namespace tessary::install
