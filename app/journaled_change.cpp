#include "app/journaled_change.hpp"

#include <algorithm>
#include <iostream>

#include "app/apply_steps.hpp"
#include "app/record_outcome.hpp"
#include "common/file_system.hpp"
#include "common/terminal_safe.hpp"
#include "console/terminal.hpp"
#include "tree/cached_copy.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

bool contains(const std::vector<std::string>& archives, std::string_view archive) {
    return std::find(archives.begin(), archives.end(), archive) != archives.end();
}

std::string_view planned_digest(const planned_change& change, std::string_view archive) {
    const installed_record* record = find_installed(change.records, archive);
    return record != nullptr ? std::string_view(record->sha256) : std::string_view{};
}

// Whether a leaving archive's record is that of its new release, unpacked
// completely by the change: an archive replaced under its own path is
// recorded with the new digest, which differs from the old one. A record
// that cannot be told apart counts as the old one, removed and unpacked again.
bool arrived_anew(const planned_change& change, const leaving_archive& leaving, const installed_list& now) {
    if (!contains(change.arriving, leaving.archive)) return false;
    const installed_record* record = find_installed(now, leaving.archive);
    const std::string_view digest = planned_digest(change, leaving.archive);
    return record != nullptr && record->sha256 == digest && digest != leaving.sha256;
}

// Whether the cached copy is the one the change was to unpack.
bool cached_as_planned(const std::filesystem::path& tree, std::string_view archive, std::string_view digest) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    return relative && cached_copy_good(package_cache_path(tree) / *relative, digest, without_digest::reuse);
}

}  // namespace

planned_change plan_change(const std::vector<archive_file_list>& leaving, const std::vector<std::string>& arriving,
                           const installed_list& records,
                           const std::function<std::string_view(std::string_view)>& digest_of) {
    planned_change change;
    for (const archive_file_list& list : leaving) {
        if (!list.error.empty()) break;
        const installed_record* record = find_installed(records, list.archive);
        change.leaving.push_back({list.archive, record != nullptr ? record->sha256 : std::string(), list.files});
    }
    // Nothing is unpacked after a removal that stopped.
    if (change.leaving.size() == leaving.size()) change.arriving = arriving;
    // As the records follow the steps: a replaced archive comes back to its
    // place, a new one is appended.
    change.records = records;
    for (const leaving_archive& archive : change.leaving) {
        if (!contains(change.arriving, archive.archive)) erase_installed(change.records, archive.archive);
    }
    for (const std::string& archive : change.arriving) upsert_installed(change.records, archive, digest_of(archive));
    return change;
}

status begin_change(const std::filesystem::path& tree, const planned_change& change) {
    if (change.leaving.empty() && change.arriving.empty()) return {};
    // Downloads are not flushed (every run hashes a cached archive before
    // use), but finishing the change unpacks them with no download to fall
    // back on.
    if (!change.arriving.empty() && flush_payload(tree)) return fail("cannot write " + path_text(change_journal_path(tree)));
    return write_change_journal(tree, change);
}

namespace {

// Once the records are written the journal goes, and `dropped` says so.
int end_change(tree_records& records, bool step_ok, const std::string& step_error, bool* dropped = nullptr) {
    return write_records_and_report(records, step_ok, step_error, [&] {
        drop_change_journal(records.tree());
        if (dropped != nullptr) *dropped = true;
    });
}

}  // namespace

int apply_change(const std::filesystem::path& tree, const planned_change& change,
                 const std::vector<archive_file_list>& leaving, installed_list records, const arrival_unpack& unpack) {
    if (status begun = begin_change(tree, change); !begun) {
        std::cerr << begun.error() << std::endl;
        return 1;
    }
    tree_records kept(tree, std::move(records));
    std::vector<std::string> returning;
    const uninstall_outcome removed = remove_installed(tree, leaving, kept, returning);
    unpack_outcome unpacked;
    if (removed.ok() && unpack) unpacked = unpack(kept);
    // Nothing more is written over the files of those taken out meanwhile.
    for (const std::string& archive : returning) kept.stays(archive);
    if (!removed.ok()) return end_change(kept, false, removed.error);
    return end_change(kept, unpacked.ok(), unpacked.error);
}

namespace {

// Whether nothing is left unfinished: the journal goes once the records are
// written, also after a failure reported here.
bool finish_change(const std::filesystem::path& tree) {
    const std::optional<planned_change> change = read_change_journal(tree);
    if (!change) {
        // Not one this installer wrote whole: there is nothing to finish.
        drop_change_journal(tree);
        return true;
    }
    tree_records records(tree, read_installed(tree));
    bool dropped = false;
    const installed_list now = records.list();
    // What the run did not finish is done again: removing a file that is
    // gone changes nothing, and a removal stops short of files that recorded
    // archives list.
    std::vector<archive_file_list> leaving;
    for (const leaving_archive& archive : change->leaving) {
        if (!arrived_anew(*change, archive, now)) leaving.push_back(listed_files(tree, archive.archive, archive.files));
    }
    // A staying archive not recorded now was taken out while bytes went into
    // a file it shares: put back from it, or written by an arriving archive.
    installed_list out_for_now;
    for (const installed_record& record : change->records) {
        const bool moving = contains(change->arriving, record.path) ||
                            std::any_of(change->leaving.begin(), change->leaving.end(),
                                        [&](const leaving_archive& l) { return l.archive == record.path; });
        if (!moving && find_installed(now, record.path) == nullptr) out_for_now.push_back(record);
    }
    records.follow_order(change->records);
    // Its lines only at a console: whatever the command writes to a pipe (a
    // plan as JSON, a list) stays as it would be.
    const bool shown = terminal::is_terminal(terminal::std_stream::output);
    std::vector<std::string> returning;
    const uninstall_outcome removed = remove_installed(tree, leaving, records, returning, out_for_now, shown);
    if (!removed.ok()) {
        for (const std::string& archive : returning) records.stays(archive);
        (void)end_change(records, false, removed.error, &dropped);
        return dropped;
    }

    // Every arriving archive recorded now was unpacked completely by the change.
    const installed_list standing = records.list();
    std::vector<std::string> unpack;
    for (const std::string& archive : change->arriving) {
        if (find_installed(standing, archive) == nullptr) unpack.push_back(archive);
    }
    std::string missing;
    for (std::size_t i = 0; i < unpack.size(); ++i) {
        if (!cached_as_planned(tree, unpack[i], planned_digest(*change, unpack[i]))) {
            missing = "missing archive: " + unpack[i];
            unpack.resize(i);
            break;
        }
    }
    const unpack_outcome unpacked = unpack_and_record(tree, unpack, change->records, records, shown);
    for (const std::string& archive : returning) records.stays(archive);
    const std::string& error = !unpacked.ok() ? unpacked.error : missing;
    (void)end_change(records, error.empty(), error, &dropped);
    return dropped;
}

}  // namespace

bool finish_interrupted_change(const std::filesystem::path& tree) {
    try {
        return finish_change(tree);
    } catch (const std::exception& e) {
        // A fault the uninstall itself would have stopped at (a directory it
        // cannot look into): reported as it would have, and the journal stays
        // for a later run. The records hold nothing that is gone, since every
        // archive leaves them before its first file does.
        std::cerr << terminal_safe(e.what()) << std::endl;
        return false;
    }
}

}  // namespace tessary::install
