// install: plan, show, ask, fetch what the cache lacks, unpack what is not
// installed and record it.
#include <exception>
#include <iostream>
#include <thread>

#include "app/apply_steps.hpp"
#include "app/fetch_missing.hpp"
#include "app/install_engine.hpp"
#include "app/journaled_change.hpp"
#include "app/record_outcome.hpp"
#include "app/virustotal_review.hpp"
#include "sevenz/archive_arrivals.hpp"
#include "archive/unpack_engine.hpp"
#include "common/terminal_safe.hpp"
#include "console/prompts.hpp"
#include "index/local_index.hpp"
#include "index/plan_report.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {
int install_engine::install(const std::string& package) {
    if (change_unfinished) return 1;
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

    tree_records records(tree, read_installed(tree));
    const installed_list before = records.list();
    std::vector<std::string> to_unpack;
    for (const std::string& archive : order) {
        if (is_set(options.force) || find_installed(before, archive) == nullptr) to_unpack.push_back(archive);
    }

    // Each archive is unpacked as soon as it and every archive before it are
    // in the cache, while later ones still download on a thread of their own.
    archive_arrivals arrivals(to_unpack.size());
    unpack_pipeline pipeline(tree, to_unpack, arrivals);
    int fetched = 0;
    std::exception_ptr fetch_failure;
    std::jthread downloads([&] {
        try {
            fetched = fetch_missing(*this, index.archives, order, tell_arrivals(to_unpack, arrivals));
        } catch (...) {
            fetch_failure = std::current_exception();
        }
        arrivals.close();
    });
    // Whatever happened, installed.list describes the tree: the archives
    // unpacked completely before a failure or an interruption are recorded too.
    // Where an archive writes over a file of one recorded before, that one is
    // out of the records meanwhile, and the run writes down first what it set
    // out to do, so that the next run records it again if this one dies.
    bool journaled = false;
    const auto write_down = [&]() -> status {
        // Those still downloading are not the next run's to finish: an
        // install run again fetches them.
        std::vector<std::string> arrived;
        for (std::size_t i = 0; i < to_unpack.size(); ++i) {
            if (arrivals.settled(i)) arrived.push_back(to_unpack[i]);
        }
        const planned_change change = plan_change({}, arrived, before, [&](std::string_view archive) {
            const repository_entry* entry = find_archive_by_path(index, archive);
            return entry != nullptr ? entry->sha256.str() : std::string_view{};
        });
        status begun = begin_change(tree, change);
        journaled = begun.ok();
        return begun;
    };
    const unpack_outcome unpacked = unpack_and_record(pipeline, to_unpack, index, records, write_down);
    downloads.join();
    const auto done = [&] {
        if (journaled) drop_change_journal(tree);
    };
    if (fetch_failure == nullptr && fetched == 0)
        return write_records_and_report(records, unpacked.ok(), unpacked.error, done);

    // The fetch failed after its message: what was unpacked before is kept
    // on record, and a fault of the unpack itself is told too.
    std::string write_error;
    const bool written = !records.changed() || records.write(write_error);
    if (written) done();
    if (!unpacked.ok() && !unpacked.never_arrived) std::cerr << terminal_safe(unpacked.error) << std::endl;
    if (!written) std::cerr << write_error << std::endl;
    if (fetch_failure != nullptr) std::rethrow_exception(fetch_failure);
    return fetched;
}

}  // namespace tessary::install
