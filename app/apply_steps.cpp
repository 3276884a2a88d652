#include "app/apply_steps.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "console/progress_display.hpp"
#include "index/local_index.hpp"

namespace tessary::install {
namespace {

// The digest an archive is recorded with.
using digest_source = std::function<std::string_view(std::string_view archive)>;

digest_source index_digests(const repository_index& index) {
    return [&index](std::string_view archive) {
        const repository_entry* entry = find_archive_by_path(index, archive);
        return entry != nullptr ? entry->sha256.str() : std::string_view{};
    };
}

// A progress line, or nothing at all.
class shown_line final : public progress_observer {
public:
    shown_line(std::string label, bool shown) : line_(std::move(label)), shown_(shown) {}

    void started(std::uint64_t items, std::uint64_t bytes_total) override {
        if (shown_) line_.started(items, bytes_total);
    }
    void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                    std::uint64_t bytes_done) override {
        if (shown_) line_.progressed(item, item_done, item_total, bytes_done);
    }
    void item_done(std::string_view item) override {
        if (shown_) line_.item_done(item);
    }
    void finished() override {
        if (shown_) line_.finished();
    }

private:
    progress_display line_;
    bool shown_;
};

// The "Unpack" line, and a record for each archive the batch reports done:
// the engine reports an archive done only once all of its files are in place.
class recording_progress final : public progress_observer {
public:
    recording_progress(digest_source digests, tree_records& records, bool shown = true)
        : line_("Unpack", shown), digests_(std::move(digests)), records_(records) {}

    void started(std::uint64_t items, std::uint64_t bytes_total) override { line_.started(items, bytes_total); }
    void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                    std::uint64_t bytes_done) override {
        line_.progressed(item, item_done, item_total, bytes_done);
    }
    void item_done(std::string_view item) override {
        records_.unpacked(item, digests_(item));
        line_.item_done(item);
    }
    void finished() override { line_.finished(); }

private:
    shown_line line_;
    digest_source digests_;
    tree_records& records_;
};

}  // namespace

uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   tree_records& records, const installed_list& out_for_now, bool shown) {
    // The records as they were tell the engine which files stay with other archives.
    installed_list before = records.list();
    before.insert(before.end(), out_for_now.begin(), out_for_now.end());
    std::vector<std::string> leaving;
    for (const archive_file_list& list : lists) {
        if (!list.error.empty()) break;  // the batch stops there
        leaving.push_back(list.archive);
    }
    // A staying archive whose shared file holds a leaving one's bytes leaves
    // the records with the batch, gets its bytes back and is recorded again:
    // no record ever claims a file that holds bytes it did not ship.
    const std::vector<bytes_to_put_back> differing = differing_bytes(tree, shared_with_staying(tree, lists, before));
    std::vector<std::string> returning;
    for (const installed_record& record : out_for_now) returning.push_back(record.path);
    for (const bytes_to_put_back& file : differing) {
        if (std::find(returning.begin(), returning.end(), file.owner.archive) == returning.end())
            returning.push_back(file.owner.archive);
    }
    std::vector<std::string> out = leaving;
    out.insert(out.end(), returning.begin(), returning.end());
    // All of them leave the records at once, before the first file goes:
    // while one is removed, none that shares a file with it claims that file.
    if (status left = records.removing(out); !left) return {0, left.error()};
    put_back_bytes(tree, differing);
    if (!returning.empty()) {
        for (const std::string& archive : returning) records.stays(archive);
        std::string error;
        if (!records.write(error)) return {0, error};
    }

    shown_line line("Uninstall", shown);
    const uninstall_outcome outcome = uninstall_listed(tree, lists, &before, false, line);
    // Those whose turn never came are still whole.
    for (std::size_t i = outcome.completed + 1; !outcome.ok() && i < leaving.size(); ++i) {
        records.not_removed(leaving[i]);
    }
    return outcome;
}

unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records) {
    recording_progress line(index_digests(index), records);
    return unpack_archives(tree, archives, line);
}

unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const installed_list& planned, tree_records& records, bool shown) {
    recording_progress line(
        [&planned](std::string_view archive) {
            const installed_record* record = find_installed(planned, archive);
            return record != nullptr ? std::string_view(record->sha256) : std::string_view{};
        },
        records, shown);
    return unpack_archives(tree, archives, line);
}

unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records) {
    progress_display line("Unpack");
    const digest_source digests = index_digests(index);
    // Archives unpacked again over their own files (install --force) all
    // leave the records, on the disk, before the first file is written: none
    // still recorded meets a file rewritten, its own or one it shares.
    bool asked = false;
    std::vector<std::string> again;  // recorded when the first file went
    const unpack_outcome outcome = pipeline.write(
        line, [&](std::size_t i) { records.unpacked(archives[i], digests(archives[i])); },
        [&](std::size_t) {
            if (asked) return status{};
            asked = true;
            const installed_list now = records.list();
            for (const std::string& archive : archives) {
                if (find_installed(now, archive) != nullptr) again.push_back(archive);
            }
            status written = records.removing(again);
            if (!written) again.clear();
            return written;
        });
    // Those whose turn never came are as they were.
    const std::size_t untouched = outcome.never_arrived ? outcome.completed : outcome.completed + 1;
    for (std::size_t i = untouched; !outcome.ok() && i < archives.size(); ++i) {
        if (std::find(again.begin(), again.end(), archives[i]) != again.end()) records.not_removed(archives[i]);
    }
    return outcome;
}

}  // namespace tessary::install
