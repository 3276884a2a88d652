/*
 * Turns cached archives into files in a tree, writing in list order on one thread while decoding
 * runs ahead. The pipeline's loop waits for an archive to arrive, takes its bytes from the
 * decode-ahead stage or sets up a source that decodes in place, and hands either one to
 * unpack_one, which keeps the file list, asks the starting callback and then extracts. Archives,
 * cache paths, weights, arrivals and the decode-ahead stage are all matched by list index, so
 * their order must stay the same.
 */
#include "archive/unpack_engine.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <system_error>

#include "sevenz/archive_reader.hpp"
#include "sevenz/decode_ahead.hpp"
#include "sevenz/entry_source.hpp"
#include "archive/file_list.hpp"
#include "sevenz/open_archive.hpp"
#include "archive/package_meta.hpp"
#include "sevenz/usable_cores.hpp"
#include "common/file_system.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"
#include "tree/temporary_journal.hpp"

namespace tessary::install {

namespace {

// Both archive_weight overloads end here and differ only in how `unpacked` reads the header. A
// refused archive path weighs 0 without the disk being touched.
std::uint64_t weight_of(const std::filesystem::path& tree, std::string_view archive,
                        const std::function<result<std::uint64_t>(const std::filesystem::path&)>& unpacked) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return 0;
    const std::filesystem::path file = package_cache_path(tree) / *relative;
    if (const result<std::uint64_t> size = unpacked(file)) return *size;
    std::uint64_t bytes = 0;
    return regular_file_size(file, bytes) ? 0 : bytes;
}

// "missing archive: <archive>" when it is not cached, else `error`.
error_text not_opened(const std::filesystem::path& file, std::string_view archive, const std::string& error) {
    // A status call that fails counts as missing too, so `error` is reported only for a file that
    // is there but would not open.
    path_kind kind = path_kind::none;
    if (target_status(file, kind) || kind == path_kind::none) return fail("missing archive: " + std::string(archive));
    return fail(error);
}

}  // namespace

std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive) {
    return weight_of(tree, archive, [](const std::filesystem::path& file) { return unpacked_size(file); });
}

std::uint64_t archive_weight(const std::filesystem::path& tree, std::string_view archive, opened_archives& opened) {
    return weight_of(tree, archive, [&](const std::filesystem::path& file) { return opened.unpacked_size(file); });
}

// Opens a reader of its own for this one call, then hands over to the overload below without a
// starting callback.
status unpack_one(const std::filesystem::path& packages, const std::filesystem::path& tree,
                  std::string_view archive, const unpack_progress& progress, entry_source& source) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return fail(relative.error());
    const std::filesystem::path file = packages / *relative;
    archive_reader reader;
    status opened = reader.open_file(file);
    if (opened) opened = reader.open_archive();
    if (!opened) return not_opened(file, archive, opened.error());
    return unpack_one(tree, archive, progress, source, reader);
}

status unpack_one(const std::filesystem::path& tree, std::string_view archive, const unpack_progress& progress,
                  entry_source& source, archive_reader& reader, const files_starting& starting) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return fail(relative.error());
    // The list is kept first: an archive whose list is refused is not unpacked at all.
    path_kind listed = path_kind::none;
    (void)link_status(kept_file_list_path(tree, *relative), listed);
    // Whether a list was there had to be looked up before this call: afterwards one exists either
    // way, and the cleanup below could not tell a new list from an earlier one.
    const result<std::vector<std::string>> files =
        keep_file_list_text(tree, archive, source.entry_text(reader, meta_files_name));
    if (!files) return fail(files.error());
    status unpacked;
    // A refusal here skips extraction but still reaches the cleanup, so a list kept just for this
    // attempt is dropped.
    if (starting) unpacked = starting(*files);
    temporary_journal journal(tree);
    if (unpacked) unpacked = extract_archive(reader, tree, progress, source, &journal);
    // An archive refused on the way is not installed; a list kept for it
    // alone would outlive it. One kept before stays with its record.
    if (!unpacked && listed == path_kind::none) drop_kept_file_list(tree, archive);
    return unpacked;
}

namespace {

// Zero means no override, which leaves the default budget of unpack_limits in force.
std::atomic<std::uint64_t> budget_override{0};

}  // namespace

void set_default_unpack_budget(std::uint64_t budget) { budget_override = budget; }

unpack_limits default_unpack_limits() {
    unpack_limits limits;
    // Read once into a local, so the value tested is the value used even if another thread sets it
    // in between.
    if (const std::uint64_t budget = budget_override; budget != 0) limits.budget = budget;
    limits.threads = usable_cores();
    if (const char* text = std::getenv("TESSARY_UNPACK_THREADS")) {
        unsigned threads = 0;
        const char* end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, threads);
        // The whole text must be a number: "8" gives 8, while "8x", " 8", "-1", "0", an empty text
        // or one too large for unsigned leaves the core count in place.
        if (error == std::errc{} && stop == end && threads > 0) limits.threads = threads;
    }
    return limits;
}

namespace {

// A refused path gets an empty entry instead of being skipped, so files[i] still belongs to
// archives[i].
std::vector<std::filesystem::path> cache_files(const std::filesystem::path& tree,
                                               const std::vector<std::string>& archives) {
    const std::filesystem::path packages = package_cache_path(tree);
    std::vector<std::filesystem::path> files;
    files.reserve(archives.size());
    for (const std::string& archive : archives) {
        const result<std::filesystem::path> relative = cache_relative_path(archive);
        files.push_back(relative ? packages / *relative : std::filesystem::path());
    }
    return files;
}

}  // namespace

// Members are initialized in the order the class declares them, and this relies on it: files_
// reads the already moved archives_, opened_ points at budget_, and ahead_ comes last because it
// uses all of these. `arrivals` is held by reference and must outlive the pipeline.
unpack_pipeline::unpack_pipeline(const std::filesystem::path& tree, std::vector<std::string> archives,
                                 archive_arrivals& arrivals, const unpack_limits& limits)
    : tree_(tree),
      archives_(std::move(archives)),
      arrivals_(arrivals),
      limits_(limits),
      files_(cache_files(tree_, archives_)),
      budget_(limits.budget),
      opened_(opened_archives::default_allowance, archive_limits{}, &budget_),
      ahead_(files_, limits.threads, budget_, &arrivals, &opened_, std::string(meta_files_name)) {}

unpack_outcome unpack_pipeline::write(progress_observer& progress, const written_callback& on_written,
                                     const starting_callback& on_starting) {
    unpack_outcome outcome;
    if (archives_.empty()) return outcome;

    // The batch waits for every archive: its total is the sum of all their
    // weights, read from headers only. Until then nothing is reported.
    bool started = false;
    // Empty until the batch starts, so weights[i] may be read only when `started` is true.
    std::vector<std::uint64_t> weights;
    std::uint64_t completed = 0;  // bytes of the archives written, once started
    // Called from several places, as arrivals can become complete while an archive is being
    // decoded or written; `started` makes it run once.
    const auto start_when_complete = [&] {
        if (started || !arrivals_.complete()) return;
        started = true;
        weights.reserve(archives_.size());
        std::uint64_t grand_total = 0;
        for (const std::string& archive : archives_) {
            weights.push_back(archive_weight(tree_, archive, opened_));
            // Weights are what headers say: their sum must not wrap.
            if (__builtin_add_overflow(grand_total, weights.back(), &grand_total)) grand_total = UINT64_MAX;
        }
        progress.started(archives_.size(), grand_total);
        // Catches up on archives written before the start. With weights 10, 20 and 30 and two
        // archives written, it reports running totals of 10 and 30, and the third then counts on
        // from 30.
        for (std::size_t i = 0; i < outcome.completed; ++i) {
            completed += weights[i];
            progress.progressed(archives_[i], weights[i], weights[i], completed);
            progress.item_done(archives_[i]);
        }
    };

    const std::filesystem::path packages = package_cache_path(tree_);
    for (std::size_t i = 0; i < archives_.size(); ++i) {
        const std::string& archive = archives_[i];
        if (!arrivals_.wait(i)) {
            outcome.error = "missing archive: " + archive;
            outcome.never_arrived = true;
            break;
        }
        start_when_complete();
        // Decoding and writing both move the figure; it never goes back, and
        // never runs past the weight (the file size stood in, or the header
        // lied).
        std::uint64_t shown = 0;
        // With a weight of 100, decoding that reaches 60 shows 60; writing that then reports 10
        // leaves it at 60, and a report of 130 shows 100.
        const auto show = [&](std::uint64_t done) {
            start_when_complete();
            if (!started) return;
            shown = std::max(shown, std::min(done, weights[i]));
            progress.progressed(archive, shown, weights[i], completed + shown);
        };
        const unpack_progress written = [&](std::uint64_t done, std::uint64_t) { show(done); };
        files_starting starting;
        if (on_starting) starting = [&](const std::vector<std::string>& files) { return on_starting(i, files); };
        status unpacked;
        // A null result means this archive was not decoded ahead, so the writer has to decode it
        // here.
        if (decoded_archive* decoded = ahead_.take(i, show)) {
            unpacked = unpack_one(tree_, archive, written, *decoded, decoded->reader(), starting);
        } else {
            // Blocks over the budget are streamed through temporary files.
            decoding_source in_place(
                [&](std::uint64_t decoded_bytes) {
                    show(decoded_bytes);
                    return true;
                },
                limits_.budget, &ahead_.spare_threads(), ahead_.share(i));
            // The reader weighing or decoding ahead opened, when they did.
            const std::filesystem::path& file = files_[i];
            // An empty path is never passed to opened_; the blank failure only selects the branch
            // below that finds the real message.
            result<std::unique_ptr<archive_reader>> reader =
                file.empty() ? result<std::unique_ptr<archive_reader>>(fail("")) : opened_.take(file);
            if (reader) {
                unpacked = unpack_one(tree_, archive, written, in_place, **reader, starting);
            } else if (file.empty()) {
                // This overload works out the cache path again, fails on it in the same way and
                // returns that error.
                unpacked = unpack_one(packages, tree_, archive, written, in_place);  // says why
            } else {
                unpacked = not_opened(file, archive, reader.error());
            }
        }
        // Done before the result is checked, so a failed archive is released as well.
        ahead_.release(i);
        if (!unpacked) {
            // The message must not be empty, because ok() takes an empty error to mean success.
            outcome.error = unpacked.error().empty() ? "unpack failed: " + archive : unpacked.error();
            break;
        }
        // Counts the archive before any later start_when_complete(), whose catch-up loop covers
        // exactly the first `completed` archives. Each one is thus reported either there or just
        // below, not twice.
        outcome.completed = i + 1;
        if (on_written) on_written(i);
        if (started) {
            completed += weights[i];
            progress.progressed(archive, weights[i], weights[i], completed);
            progress.item_done(archive);
        }
    }
    // Every archive written: the batch shows once the fetch has ended.
    if (outcome.ok()) {
        // Skipped after a failure, so a batch that had not started by then stays unreported.
        arrivals_.wait_closed();
        start_when_complete();
    }
    // Failures reach this too, through the breaks above, so decoding ahead ends before the outcome
    // is returned.
    ahead_.stop();
    if (started) progress.finished();
    return outcome;
}

unpack_outcome unpack_archives(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                               progress_observer& progress, const unpack_limits& limits) {
    // Everything is in the cache already.
    archive_arrivals all(archives.size());
    // With every index arrived and the list closed up front, the pipeline's waits have nothing
    // left to wait for. `all` is declared before the pipeline, so it outlives the reference held
    // there.
    for (std::size_t i = 0; i < archives.size(); ++i) all.arrived(i);
    all.close();
    unpack_pipeline pipeline(tree, archives, all, limits);
    return pipeline.write(progress);
}

}  // namespace tessary::install
