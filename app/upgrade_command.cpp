// upgrade: bring an installed package and its dependencies to the release
// the index offers now. Old releases and orphaned dependencies go, archives
// whose content changed are replaced, new dependencies are added.
//
// Everything new is downloaded before any file is removed, so a failed
// download leaves the tree and installed.list as they were. installed.list is
// written once after the removal and again at the end.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/fetch_missing.hpp"
#include "app/install_engine.hpp"
#include "app/record_outcome.hpp"
#include "app/removal_selection.hpp"
#include "app/virustotal_review.hpp"
#include "archive/uninstall_engine.hpp"
#include "archive/unpack_engine.hpp"
#include "common/sha256.hpp"
#include "console/progress_display.hpp"
#include "console/prompts.hpp"
#include "index/installed_release.hpp"
#include "index/local_index.hpp"
#include "index/package_documents.hpp"
#include "index/planner.hpp"
#include "tree/installed_records.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// Whether an installed archive is a release of the target's package: its own
// path, a sibling name-version-revision.7z, or the same name and artifact by
// the index or, for archives the index no longer lists, by the cached copy.
bool belongs_to(const repository_index& index, const std::filesystem::path& packages, const std::string& path,
                const repository_entry& target) {
    if (path == target.path.str() || is_release_of(path, target)) return true;
    if (const repository_entry* listed = find_archive_by_path(index, path)) {
        return listed->name.str() == target.name.str() && listed->artifact.str() == target.artifact.str();
    }
    try {
        const meta_info info = read_meta_info(packages, path);
        return info.name.str() == target.name.str() && info.artifact.str() == target.artifact.str();
    } catch (const std::exception&) {
        return false;
    }
}

// The digest an installed archive was unpacked from: its record's, else that
// of its cached copy when there is one.
std::string installed_digest(const std::filesystem::path& packages, const installed_record& record) {
    if (!record.sha256.empty()) return record.sha256;
    const result<std::filesystem::path> relative = cache_relative_path(record.path);
    if (!relative) return {};
    const std::filesystem::path file = packages / *relative;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    result<std::string> digest = sha256_file(file);
    return digest ? std::move(digest).value() : std::string{};
}

std::string_view index_digest(const repository_index& index, std::string_view path) {
    const repository_entry* entry = find_archive_by_path(index, path);
    return entry != nullptr ? entry->sha256.str() : std::string_view{};
}

void print_section(const char* heading, const std::vector<std::string>& archives) {
    if (archives.empty()) return;
    std::cout << heading << '\n';
    for (const std::string& archive : archives) std::cout << "    " << archive << '\n';
}

std::vector<std::string> joined(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

}  // namespace

int install_engine::upgrade(const std::string& package) {
    const result<indexed_package> found = load_and_find(package);
    if (!found) {
        std::cerr << found.error() << std::endl;
        return 1;
    }
    const repository_index* index = &found->index;
    const repository_entry& target = *found->entry;
    const std::filesystem::path packages = package_cache_path(tree);

    installed_list records = read_installed(tree);
    path_set old;
    for (const installed_record& record : records) {
        if (belongs_to(*index, packages, record.path, target)) old.insert(record.path);
    }
    if (old.empty()) {
        std::cerr << "not installed: " << package << std::endl;
        return 1;
    }

    meta_lookup lookup(index->archives, packages);
    path_set old_needs = old;
    for (const std::string& archive : old) lookup.needed_archives(archive, old_needs);
    path_set new_needs{std::string(target.path.str())};
    lookup.needed_archives(target.path.str(), new_needs);

    path_set removing;
    for (const std::string& archive : old) {
        if (!new_needs.contains(archive)) removing.insert(archive);
    }
    path_set left_behind;  // what the old release needed and the new one does not
    for (const std::string& archive : old_needs) {
        if (!new_needs.contains(archive)) left_behind.insert(archive);
    }
    add_orphans(lookup, records, removing, [&](const path_set&) { return left_behind; });

    std::vector<std::string> replace;
    std::vector<std::string> install;
    for (const std::string& archive : new_needs) {
        const installed_record* record = find_installed(records, archive);
        if (record == nullptr) {
            install.push_back(archive);
            continue;
        }
        const std::string_view wanted = index_digest(*index, archive);
        if (wanted.empty() || wanted != installed_digest(packages, *record)) replace.push_back(archive);
    }

    std::vector<std::string> remove;
    std::vector<std::string> full;
    try {
        remove = dependencies_first(lookup, removing);
        std::reverse(remove.begin(), remove.end());
        full = dependencies_first(lookup, new_needs);
    } catch (const dep_cycle_error& e) {
        std::cerr << e.what() << std::endl;
        return 11;
    }

    if (remove.empty() && replace.empty() && install.empty()) {
        std::cout << "nothing to upgrade" << std::endl;
        return 0;
    }

    std::cout << "Upgrade in " << variant << "  (" << path_text(tree) << "):\n";
    print_section("  remove:", remove);
    print_section("  replace:", replace);
    print_section("  install:", install);
    std::cout << std::flush;
    if (is_set(options.dryrun)) return 0;

    if (!confirm_proceed(is_set(options.yes))) {
        std::cout << "cancelled" << std::endl;
        return 0;
    }
    const std::vector<std::string> incoming = joined(install, replace);
    if (!review_virustotal(index->archives, incoming)) {
        std::cout << "cancelled" << std::endl;
        return 1;
    }

    // A replaced archive keeps its path, so fetching its new release
    // overwrites the cached copy whose file list says what to remove: read
    // every list first.
    std::vector<archive_file_list> outgoing;
    for (const std::string& archive : joined(remove, replace)) {
        result<archive_file_list> list = read_archive_file_list(tree, archive);
        if (!list) {
            std::cerr << list.error() << std::endl;
            return 1;
        }
        outgoing.push_back(std::move(list).value());
    }

    if (const int fetched = fetch_missing(*this, index->archives, incoming); fetched != 0) return fetched;

    // From here on installed.list is written on every way out: it loses the
    // archives whose files are gone and gains those unpacked completely.
    std::string write_error;
    installed_list removed_tracker = records;
    progress_display removal_line("Uninstall");
    try {
        const uninstall_outcome removed = uninstall_listed(tree, outgoing, &removed_tracker, true, removal_line);
        (void)removed;  // lists read beforehand cannot fail to read
    } catch (const std::exception&) {
        for (const archive_file_list& list : outgoing) {
            if (find_installed(removed_tracker, list.archive) == nullptr) erase_installed(records, list.archive);
        }
        write_installed(tree, records, write_error);
        throw;
    }
    for (const std::string& archive : remove) erase_installed(records, archive);
    {
        // Recorded before anything is unpacked, so that a run that ends during
        // the unpack leaves no record of an archive whose files are gone. The
        // write at the end decides the outcome.
        installed_list removed_so_far = records;
        for (const std::string& archive : replace) erase_installed(removed_so_far, archive);
        (void)write_installed(tree, removed_so_far, write_error);
    }

    std::vector<std::string> to_unpack;
    for (const std::string& archive : full) {
        if (std::find(incoming.begin(), incoming.end(), archive) != incoming.end()) to_unpack.push_back(archive);
    }
    progress_display unpack_line("Unpack");
    const unpack_outcome unpacked = unpack_archives(tree, to_unpack, unpack_line);
    for (std::size_t i = 0; i < to_unpack.size(); ++i) {
        if (i < unpacked.completed) {
            upsert_installed(records, to_unpack[i], index_digest(*index, to_unpack[i]));
        } else {
            // Its old files were removed and the new ones are not (all) there.
            erase_installed(records, to_unpack[i]);
        }
    }

    return write_records_and_report(tree, records, unpacked.ok(), unpacked.error);
}

}  // namespace tessary::install
