#include "archive/unpack_engine.hpp"

#include <algorithm>
#include <system_error>

#include "archive/archive_reader.hpp"
#include "archive/file_list.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return 0;
    const std::filesystem::path file = package_cache_path(tree) / *relative;
    if (const result<std::uint64_t> size = unpacked_size(file)) return *size;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return 0;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    return ec ? 0 : bytes;
}

status unpack_one(const std::filesystem::path& packages, const std::filesystem::path& tree,
                  std::string_view archive, const unpack_progress& progress) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return fail(relative.error());
    const std::filesystem::path file = packages / *relative;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return fail("missing archive: " + std::string(archive));
    // The list is kept first: an archive whose list is refused is not unpacked at all.
    if (status kept = keep_file_list(tree, archive); !kept) return kept;
    return extract_archive(file, tree, progress);
}

unpack_outcome unpack_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                               progress_observer& progress) {
    unpack_outcome outcome;
    if (archives.empty()) return outcome;

    // Weighing reads headers only, so the grand total is known before any
    // bytes are decoded.
    std::vector<std::uint64_t> weights;
    weights.reserve(archives.size());
    std::uint64_t grand_total = 0;
    for (const std::string& archive : archives) {
        weights.push_back(archive_weight(tree, archive));
        grand_total += weights.back();
    }

    const std::filesystem::path packages = package_cache_path(tree);
    progress.started(archives.size(), grand_total);
    std::uint64_t completed = 0;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const std::string& archive = archives[i];
        const std::uint64_t weight = weights[i];
        // An archive's entries may add up to more than its weight (the file
        // size stood in, or the header lied); the figure never runs past it.
        const status unpacked = unpack_one(packages, tree, archive, [&](std::uint64_t done, std::uint64_t) {
            const std::uint64_t current = std::min(done, weight);
            progress.progressed(archive, current, weight, completed + current);
        });
        if (!unpacked) {
            progress.finished();
            outcome.error = unpacked.error().empty() ? "unpack failed: " + archive : unpacked.error();
            return outcome;
        }
        completed += weight;
        progress.progressed(archive, weight, weight, completed);
        progress.item_done(archive);
        outcome.completed = i + 1;
    }
    progress.finished();
    return outcome;
}

}  // namespace tessary::install
