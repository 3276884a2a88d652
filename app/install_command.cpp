// install: plan, show, ask, fetch what the cache lacks, unpack what is not
// installed and record it.
#include <iostream>

#include "app/apply_steps.hpp"
#include "app/fetch_missing.hpp"
#include "app/install_engine.hpp"
#include "app/record_outcome.hpp"
#include "app/virustotal_review.hpp"
#include "console/prompts.hpp"
#include "index/plan_report.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {
int install_engine::install(const std::string& package) {
    const result<shown_plan> shown = plan_and_show(package);
    if (!shown) return print_plan_error(shown.error());
    const repository_index& index = shown->index;
    if (is_set(options.dryrun)) return 0;

    if (!confirm_proceed(is_set(options.yes))) {
        std::cout << "cancelled" << std::endl;
        return 0;
    }
    const std::vector<std::string>& order = shown->report.install_order;
    if (!review_virustotal(index.archives, order)) {
        std::cout << "cancelled" << std::endl;
        return 1;
    }

    if (const int fetched = fetch_missing(*this, index.archives, order); fetched != 0) return fetched;

    tree_records records(tree, read_installed(tree));
    const installed_list before = records.list();
    std::vector<std::string> to_unpack;
    for (const std::string& archive : order) {
        if (is_set(options.force) || find_installed(before, archive) == nullptr) to_unpack.push_back(archive);
    }

    // Whatever happened, installed.list describes the tree: the archives
    // unpacked completely before a failure or an interruption are recorded too.
    const unpack_outcome unpacked = unpack_and_record(tree, to_unpack, index, records);
    return write_records_and_report(records, unpacked.ok(), unpacked.error);
}

}  // namespace tessary::install
