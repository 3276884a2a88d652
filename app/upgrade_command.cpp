// upgrade: bring an installed package and its dependencies to the release
// the index offers now. Old releases and orphaned dependencies go, archives
// whose content changed are replaced, new dependencies are added.
//
// Everything new is downloaded before any file is removed, so a failed
// download leaves the tree and installed.list as they were; decoding ahead
// already runs meanwhile. What changes is chosen by select_upgrade; the steps
// that change the tree, and keep installed.list in step with it, are shared
// with install and uninstall.
#include <algorithm>
#include <iostream>
#include <utility>

#include "app/apply_steps.hpp"
#include "app/fetch_missing.hpp"
#include "app/install_engine.hpp"
#include "app/journaled_change.hpp"
#include "app/upgrade_selection.hpp"
#include "app/virustotal_review.hpp"
#include "sevenz/archive_arrivals.hpp"
#include "archive/unpack_engine.hpp"
#include "common/terminal_safe.hpp"
#include "console/prompts.hpp"
#include "index/local_index.hpp"
#include "index/planner.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

void print_section(const char* heading, const std::vector<std::string>& archives) {
    if (archives.empty()) return;
    std::cout << heading << '\n';
    for (const std::string& archive : archives) std::cout << "    " << terminal_safe(archive) << '\n';
}

std::vector<std::string> joined(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

}  // namespace

int install_engine::upgrade(const std::string& package) {
    if (change_unfinished) return 1;
    const std::optional<indexed_package> found = find_in_index(package);
    if (!found) return 1;
    const repository_index& index = found->index;
    installed_list records = read_installed(tree);

    const std::filesystem::path packages = package_cache_path(tree);
    meta_lookup lookup(index.archives, packages);
    package_cache cache(packages);
    upgrade_selection chosen;
    try {
        chosen = select_upgrade(index, *found->entry, records, lookup, cache);
    } catch (const dep_cycle_error& e) {
        std::cerr << e.what() << std::endl;
        return 11;
    }
    if (chosen.releases.empty()) {
        std::cerr << "not installed: " << package << std::endl;
        return 1;
    }
    if (chosen.empty()) {
        std::cout << "nothing to upgrade" << std::endl;
        return 0;
    }

    std::cout << "Upgrade in " << variant << "  (" << path_text(tree) << "):\n";
    print_section("  remove:", chosen.remove);
    print_section("  replace:", chosen.replace);
    print_section("  install:", chosen.install);
    std::cout << std::flush;
    if (is_set(options.dryrun)) return 0;

    if (!confirm_proceed(is_set(options.yes))) {
        std::cout << "cancelled" << std::endl;
        return 0;
    }
    const std::vector<std::string> incoming = joined(chosen.install, chosen.replace);
    if (!review_virustotal(index.archives, incoming)) {
        std::cout << "cancelled" << std::endl;
        return 1;
    }

    // A replaced archive keeps its path, so fetching its new release
    // overwrites the cached copy whose file list says what to remove: read
    // every list first.
    std::vector<archive_file_list> outgoing;
    for (const std::string& archive : joined(chosen.remove, chosen.replace)) {
        const installed_record* record = find_installed(records, archive);
        result<archive_file_list> list =
            read_archive_file_list(tree, archive, record ? std::string_view(record->sha256) : std::string_view{});
        if (!list) {
            std::cerr << list.error() << std::endl;
            return 1;
        }
        outgoing.push_back(std::move(list).value());
    }

    std::vector<std::string> to_unpack;
    for (const std::string& archive : chosen.needed) {
        if (std::find(incoming.begin(), incoming.end(), archive) != incoming.end()) to_unpack.push_back(archive);
    }
    // Decoding starts on each archive as it arrives; writing waits until the
    // removal is done.
    archive_arrivals arrivals(to_unpack.size());
    unpack_pipeline pipeline(tree, to_unpack, arrivals);
    const int fetched = fetch_missing(*this, index.archives, incoming, tell_arrivals(to_unpack, arrivals));
    arrivals.close();
    if (fetched != 0) return fetched;

    // From here on installed.list follows the tree: an archive leaves it
    // before its first file goes and joins it once unpacked completely. A
    // replaced archive comes back to its place in it. A run that dies part-way
    // is finished by the next from the journal.
    const planned_change change = plan_change(outgoing, to_unpack, records, [&](std::string_view archive) {
        const repository_entry* entry = find_archive_by_path(index, archive);
        return entry != nullptr ? entry->sha256.str() : std::string_view{};
    });
    return apply_change(tree, change, outgoing, std::move(records), [&](tree_records& kept) {
        return unpack_and_record(pipeline, to_unpack, index, kept);
    });
}

}  // namespace tessary::install
