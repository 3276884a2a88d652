#include "app/apply_steps.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "archive/file_list.hpp"
#include "archive/recorded_files.hpp"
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

}  // namespace

uninstall_outcome remove_installed(const std::filesystem::path& tree, const std::vector<archive_file_list>& lists,
                                   tree_records& records, std::vector<std::string>& returning,
                                   const installed_list& out_for_now, bool shown) {
    // The records as they were tell the engine which files stay with other archives.
    installed_list before = records.list();
    before.insert(before.end(), out_for_now.begin(), out_for_now.end());
    std::vector<std::string> leaving;
    for (const archive_file_list& list : lists) {
        if (!list.error.empty()) break;  // the batch stops there
        leaving.push_back(list.archive);
    }
    // A staying archive whose shared file holds a leaving one's bytes leaves
    // the records with the batch and gets its bytes back; it is recorded
    // again once nothing more is written over its files.
    const std::vector<bytes_to_put_back> differing = differing_bytes(tree, shared_with_staying(tree, lists, before));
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

    shown_line line("Uninstall", shown);
    const uninstall_outcome outcome = uninstall_listed(tree, lists, &before, false, line);
    // Those whose turn never came are still whole.
    for (std::size_t i = outcome.completed + 1; !outcome.ok() && i < leaving.size(); ++i) {
        records.not_removed(leaving[i]);
    }
    return outcome;
}

namespace {

// Writes the batch, recording each archive once written. Before the first
// file goes, the archives of the batch recorded already (unpacked again) leave
// the records; before an archive's first file goes, so does every recorded
// archive that lists a file it lists too, and that one comes back once the
// batch has written over it (after `before_taking`, once). On the disk, no
// record ever claims a file while other bytes are written into it.
unpack_outcome write_taking_out(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                const digest_source& digests, tree_records& records, progress_observer& line,
                                const std::function<status()>& before_taking) {
    std::optional<recorded_files> others;
    std::vector<std::string> again;  // recorded when the first file went
    std::vector<std::pair<std::string, std::size_t>> returning;  // taken out, and by which archive
    std::vector<std::string> last_files;  // the list of the archive that took some out last
    bool journaled = !before_taking;
    const auto starting = [&](std::size_t i, const std::vector<std::string>& files) -> status {
        if (!others) {
            installed_list now = records.list();
            for (const std::string& archive : archives) {
                if (find_installed(now, archive) != nullptr) again.push_back(archive);
            }
            if (status left = records.removing(again); !left) {
                again.clear();
                return left;
            }
            std::erase_if(now, [&](const installed_record& r) {
                return std::find(archives.begin(), archives.end(), r.path) != archives.end();
            });
            others.emplace(records.tree(), std::move(now));
        }
        std::vector<std::string> shared = others->sharing(files);
        if (shared.empty()) return {};
        const installed_list standing = records.list();
        std::erase_if(shared, [&](const std::string& archive) { return find_installed(standing, archive) == nullptr; });
        if (shared.empty()) return {};
        if (!journaled) {
            if (status written = before_taking(); !written) return written;
            journaled = true;
        }
        if (status left = records.removing(shared); !left) return left;
        for (const std::string& archive : shared) returning.emplace_back(archive, i);
        last_files = files;
        return {};
    };
    const unpack_outcome outcome = pipeline.write(
        line, [&](std::size_t i) { records.unpacked(archives[i], digests(archives[i])); }, starting);
    // Those whose turn never came are as they were, and so are the archives
    // written over, but where the batch stopped in the middle of it.
    const std::size_t untouched = outcome.never_arrived ? outcome.completed : outcome.completed + 1;
    for (std::size_t i = untouched; !outcome.ok() && i < archives.size(); ++i) {
        if (std::find(again.begin(), again.end(), archives[i]) != again.end()) records.not_removed(archives[i]);
    }
    // One the batch stopped writing over in the middle gets its own bytes
    // back first, where its cached copy is the recorded release; else it
    // stays out.
    installed_list cut_short;
    for (const auto& [archive, taker] : returning) {
        if (outcome.ok() || taker < outcome.completed) {
            records.stays(archive);
        } else if (const installed_record* record = find_installed(others->records(), archive)) {
            cut_short.push_back(*record);
        }
    }
    if (!cut_short.empty()) {
        const std::vector<archive_file_list> written{{archives[outcome.completed], last_files, 0, {}}};
        const std::vector<staying_owner> owners = shared_with_staying(records.tree(), written, cut_short);
        const std::vector<bytes_to_put_back> differing = differing_bytes(records.tree(), owners);
        put_back_bytes(records.tree(), differing);
        for (const installed_record& record : cut_short) {
            const bool whole = std::all_of(owners.begin(), owners.end(), [&](const staying_owner& owner) {
                return owner.archive != record.path || cached_is_recorded_release(records.tree(), owner.archive, owner.sha256);
            });
            if (whole) records.stays(record.path);
        }
    }
    return outcome;
}

}  // namespace

unpack_outcome unpack_and_record(const std::filesystem::path& tree, const std::vector<std::string>& archives,
                                 const installed_list& planned, tree_records& records, bool shown) {
    // Everything is in the cache already.
    archive_arrivals all(archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i) all.arrived(i);
    all.close();
    unpack_pipeline pipeline(tree, archives, all);
    shown_line line("Unpack", shown);
    const digest_source digests = [&planned](std::string_view archive) {
        const installed_record* record = find_installed(planned, archive);
        return record != nullptr ? std::string_view(record->sha256) : std::string_view{};
    };
    return write_taking_out(pipeline, archives, digests, records, line, {});
}

unpack_outcome unpack_and_record(unpack_pipeline& pipeline, const std::vector<std::string>& archives,
                                 const repository_index& index, tree_records& records,
                                 const std::function<status()>& before_taking) {
    progress_display line("Unpack");
    return write_taking_out(pipeline, archives, index_digests(index), records, line, before_taking);
}

}  // namespace tessary::install
