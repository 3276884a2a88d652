// The engine's one way to the catalogue: the tree's verified local index, or
// a fetched one when the tree has none yet; and the first steps of the
// commands that start from it.
#include <iostream>
#include <optional>
#include <utility>

#include "app/install_engine.hpp"
#include "index/find_package.hpp"
#include "index/plan_report.hpp"
#include "index/planner.hpp"
#include "net/package_fetcher.hpp"
#include "tree/installed_records.hpp"

namespace tessary::install {

result<repository_index> install_engine::load_index() {
    package_fetcher fetcher(repository_url(), tree, variant, options.repo.has_value());
    repository_index loaded;
    const fetch_status status = fetcher.ensure_index(&loaded);
    if (!status.ok) return fail(status.error.empty() ? "index not available" : status.error);
    return loaded;
}

std::optional<indexed_package> install_engine::find_in_index(const std::string& package) {
    result<repository_index> index = load_index();
    if (!index) {
        std::cerr << index.error() << std::endl;
        return std::nullopt;
    }
    const result<const repository_entry*> entry = find_package(*index, package);
    if (!entry) {
        std::cerr << entry.error() << std::endl;
        return std::nullopt;
    }
    // Moving the index keeps its entries where they are.
    return indexed_package{std::move(*index), *entry};
}

result<shown_plan> install_engine::plan_and_show(const std::string& package) {
    result<repository_index> index = load_index();
    if (!index) return fail(index.error());
    const plan_setting setting{root, variant, tree, is_set(options.force)};
    result<plan_report> report = build_plan(setting, *index, read_installed(tree), package);
    if (!report) return fail(report.error());
    if (is_set(options.json)) {
        print_plan_json(*report);
    } else {
        print_plan_text(*report);
    }
    return shown_plan{std::move(*index), std::move(*report)};
}

}  // namespace tessary::install
