// plan: build and show the plan for a package; never prompts, downloads or
// unpacks.
#include <iostream>

#include "app/install_engine.hpp"
#include "index/plan_report.hpp"
#include "index/planner.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

int install_engine::plan(const std::string& package) {
    const result<repository_index> index = load_index();
    if (!index) return print_plan_error(index.error());

    const plan_setting setting{root, variant, tree, is_set(options.force)};
    const result<plan_report> report = build_plan(setting, *index, read_installed(tree), package);
    if (!report) return print_plan_error(report.error());

    if (is_set(options.json)) {
        print_plan_json(*report);
    } else {
        print_plan_text(*report);
    }
    return 0;
}

}  // namespace tessary::install
