#include "archive/unpack_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "archive/archive_reader.hpp"
#include "archive/decode_ahead.hpp"
#include "archive/entry_source.hpp"
#include "archive/file_list.hpp"
#include "common/file_system.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"
#include "tree/temporary_journal.hpp"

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
                  std::string_view archive, const unpack_progress& progress, entry_source& source) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return fail(relative.error());
    const std::filesystem::path file = packages / *relative;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return fail("missing archive: " + std::string(archive));
    // The list is kept first: an archive whose list is refused is not unpacked at all.
    path_kind listed = path_kind::none;
    (void)link_status(kept_file_list_path(tree, *relative), listed);
    if (status kept = keep_file_list(tree, archive); !kept) return kept;
    temporary_journal journal(tree);
    const status unpacked = extract_archive(file, tree, progress, source, &journal);
    // An archive refused on the way is not installed; a list kept for it
    // alone would outlive it. One kept before stays with its record.
    if (!unpacked && listed == path_kind::none) drop_kept_file_list(tree, archive);
    return unpacked;
}

unpack_limits default_unpack_limits() {
    unpack_limits limits;
    limits.threads = std::max(std::thread::hardware_concurrency(), 1u);
    if (const char* text = std::getenv("TESSARY_UNPACK_THREADS")) {
        unsigned threads = 0;
        const char* end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, threads);
        if (error == std::errc{} && stop == end && threads > 0) limits.threads = threads;
    }
    return limits;
}

unpack_outcome unpack_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                               progress_observer& progress, const unpack_limits& limits) {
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
    std::vector<std::filesystem::path> files;
    files.reserve(archives.size());
    for (const std::string& archive : archives) {
        const result<std::filesystem::path> relative = cache_relative_path(archive);
        files.push_back(relative ? packages / *relative : std::filesystem::path());
    }
    decode_ahead ahead(std::move(files), limits.threads, limits.budget);

    progress.started(archives.size(), grand_total);
    std::uint64_t completed = 0;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const std::string& archive = archives[i];
        const std::uint64_t weight = weights[i];
        // Decoding and writing both move the figure; it never goes back, and
        // never runs past the weight (the file size stood in, or the header
        // lied).
        std::uint64_t shown = 0;
        const auto show = [&](std::uint64_t done) {
            shown = std::max(shown, std::min(done, weight));
            progress.progressed(archive, shown, weight, completed + shown);
        };
        const unpack_progress written = [&](std::uint64_t done, std::uint64_t) { show(done); };
        status unpacked;
        if (decoded_archive* decoded = ahead.take(i, show)) {
            unpacked = unpack_one(packages, tree, archive, written, *decoded);
        } else {
            // Blocks over the budget are streamed through temporary files.
            decoding_source in_place(
                [&](std::uint64_t decoded_bytes) {
                    show(decoded_bytes);
                    return true;
                },
                limits.budget);
            unpacked = unpack_one(packages, tree, archive, written, in_place);
        }
        ahead.release(i);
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
