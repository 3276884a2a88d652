// plan: build and show the plan for a package; never prompts, downloads or
// unpacks.
#include <iostream>

#include "app/install_engine.hpp"
#include "index/plan_report.hpp"

namespace tessary::install {

int install_engine::plan(const std::string& package) {
    const result<shown_plan> shown = plan_and_show(package);
    return shown ? 0 : print_plan_error(shown.error());
}

}  // namespace tessary::install
