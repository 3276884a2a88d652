// install: plan, show, ask, fetch what the cache lacks, unpack what is not
// installed and record it.
#include <iostream>

#include "app/fetch_missing.hpp"
#include "app/install_engine.hpp"
#include "app/record_outcome.hpp"
#include "app/virustotal_review.hpp"
#include "archive/unpack_engine.hpp"
#include "console/prompts.hpp"
#include "index/local_index.hpp"
#include "index/plan_report.hpp"
#include "index/planner.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {
namespace {

// Records the archives with the digest the index gives them now.
void record_unpacked(installed_list& records, const repository_index& index,
                     const std::vector<std::string>& archives, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const repository_entry* entry = find_archive_by_path(index, archives[i]);
        upsert_installed(records, archives[i], entry != nullptr ? entry->sha256.str() : std::string_view{});
    }
}

}  // namespace

int install_engine::install(const std::string& package) {
    const result<repository_index> index = load_index();
    if (!index) return print_plan_error(index.error());

    const bool force = is_set(options.force);
    const plan_setting setting{root, variant, tree, force};
    const result<plan_report> report = build_plan(setting, *index, read_installed(tree), package);
    if (!report) return print_plan_error(report.error());

    if (is_set(options.json)) {
        print_plan_json(*report);
    } else {
        print_plan_text(*report);
    }
    if (is_set(options.dryrun)) return 0;

    if (!confirm_proceed(is_set(options.yes))) {
        std::cout << "cancelled" << std::endl;
        return 0;
    }
    const std::vector<std::string>& order = report->install_order;
    if (!review_virustotal(index->archives, order)) {
        std::cout << "cancelled" << std::endl;
        return 1;
    }

    if (const int fetched = fetch_missing(*this, index->archives, order); fetched != 0) return fetched;

    installed_list records = read_installed(tree);
    std::vector<std::string> to_unpack;
    for (const std::string& archive : order) {
        if (force || find_installed(records, archive) == nullptr) to_unpack.push_back(archive);
    }

    progress_display display;
    const unpack_outcome unpacked = unpack_archives(tree, to_unpack, display);
    // Whatever happened, installed.list describes the tree: the archives
    // unpacked completely before a failure are recorded too.
    record_unpacked(records, *index, to_unpack, unpacked.completed);
    return write_records_and_report(tree, records, unpacked.ok(), unpacked.error);
}

}  // namespace tessary::install
