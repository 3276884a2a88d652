/*
 * Turns a package request into a report of what to install, in which order, and how many bytes
 * that takes. build_plan finds the root archive, gathers it with its full dependency list, and
 * passes these nodes and their direct dependencies to order_by_dependencies. The ordered list is
 * then reduced by what is installed, and what remains is split into cached and to be downloaded. A
 * failed lookup or a cycle ends the plan with a message instead of a partial report.
 */
#include "index/planner.hpp"

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>

#include "index/find_package.hpp"
#include "maplume/number.hpp"
#include "tree/cached_copy.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

std::vector<std::string> order_by_dependencies(const std::vector<std::string>& nodes, const dependency_map& deps) {
    // Positions of the distinct nodes in list order; the ready queue hands out
    // the smallest position, which is exactly "the first ready node in list
    // order", in O((V + E) log V) instead of one scan per placed node.
    std::unordered_map<std::string_view, std::size_t> position;
    // Both containers refer to the strings inside `nodes`, so that vector must not change while
    // they are in use.
    std::vector<const std::string*> distinct;
    position.reserve(nodes.size());
    distinct.reserve(nodes.size());
    for (const auto& node : nodes) {
        // The value offered is the next free position, and it is used only when the node is new,
        // so positions stay without gaps and index `distinct` directly.
        if (position.try_emplace(node, distinct.size()).second) distinct.push_back(&node);
    }

    const std::size_t count = distinct.size();
    std::vector<std::size_t> waiting(count, 0);          // unplaced dependencies per node
    std::vector<std::vector<std::size_t>> dependents(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto entry = deps.find(*distinct[i]);
        if (entry == deps.end()) continue;
        for (const auto& dep : entry->second) {
            const auto j = position.find(dep);
            if (j == position.end() || j->second == i) continue;
            // A dependency named twice adds two edges and raises the counter twice. Placing it
            // later lowers the counter twice, so the two sides must stay in step.
            dependents[j->second].push_back(i);
            ++waiting[i];
        }
    }

    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < count; ++i) {
        if (waiting[i] == 0) ready.push(i);
    }
    std::vector<std::string> order;
    order.reserve(count);
    // For nodes app, lib, zlib, where app needs lib and zlib and lib needs zlib, the counters
    // start at 2, 1, 0. Placing zlib brings them to 1 and 0 for app and lib, placing lib frees
    // app, and the order is zlib, lib, app.
    while (!ready.empty()) {
        const std::size_t next = ready.top();
        ready.pop();
        order.push_back(*distinct[next]);
        for (const std::size_t dependent : dependents[next]) {
            if (--waiting[dependent] == 0) ready.push(dependent);
        }
    }
    // Nodes on a cycle, and those that depend on one, never reach zero, so a short result is the
    // sign of a cycle. An empty list gives an empty order and does not throw.
    if (order.size() != count) throw dep_cycle_error();
    return order;
}

bool is_cached(const std::filesystem::path& cache_dir, std::string_view archive_path,
               std::string_view expected_sha256) {
    // A path that would leave the cache is never looked at; the fetch step refuses it.
    const auto relative = cache_relative_path(archive_path);
    if (!relative) return false;
    return cached_copy_good(cache_dir / relative.value(), expected_sha256, without_digest::fetch_again);
}

namespace {

// A size that does not read as an unsigned number counts as 0 in the totals instead of failing the
// plan.
std::uint64_t size_of(const maplume::value_t& value) { return maplume::u64_or_zero(value); }

}  // namespace

result<plan_report> build_plan(const plan_setting& setting, const repository_index& index,
                               const installed_list& installed, std::string_view package) {
    plan_report report;
    report.root_path = path_text(setting.root);
    report.tree = setting.variant;
    report.tree_path = path_text(setting.tree);
    report.package_name = package;

    const auto found = find_package(index, package);
    if (!found) return fail(found.error());
    const repository_entry& root = *found.value();
    report.root_archive = root.path.text;
    report.root_archive_size = size_of(root.size);

    // The first entry of a path speaks for it, as in every other lookup.
    std::unordered_map<std::string_view, const repository_entry*> by_path;
    by_path.reserve(index.archives.size());
    for (const auto& entry : index.archives) by_path.try_emplace(entry.path.text, &entry);
    const auto entry_for = [&](std::string_view path) -> const repository_entry* {
        const auto it = by_path.find(path);
        return it == by_path.end() ? nullptr : it->second;
    };

    std::vector<std::string> nodes{std::string(root.path.text)};
    // These views borrow their text from the index and not from `nodes`, whose strings may move as
    // that vector grows.
    std::unordered_set<std::string_view> listed{root.path.text};
    for (const auto& dep : root.meta_alldeps.archives) {
        if (listed.insert(dep.path.text).second) nodes.emplace_back(dep.path.text);
    }

    // Only the nodes' dependency lists can matter to their order.
    dependency_map deps;
    for (const auto& node : nodes) {
        const auto* entry = entry_for(node);
        // A node the index does not list stays in the plan but brings no edges, so its own
        // dependencies do not affect the order.
        if (entry == nullptr) continue;
        auto& list = deps[node];
        for (const auto& dep : entry->meta_deps.archives) list.emplace_back(dep.text);
    }

    std::vector<std::string> order;
    try {
        order = order_by_dependencies(nodes, deps);
    } catch (const dep_cycle_error& cycle) {
        return fail(cycle.what());
    }

    if (setting.force) {
        report.install_order = std::move(order);
    } else {
        std::unordered_set<std::string_view> recorded;
        for (const auto& record : installed) recorded.insert(record.path);
        for (auto& path : order) {
            // Only the exact path counts as installed, so another installed release of the same
            // package does not keep this one out of the plan.
            if (!recorded.contains(path)) report.install_order.push_back(std::move(path));
        }
    }

    // This total covers the whole dependency list, installed or not, unlike the cached and
    // download figures below. The size in the index entry is preferred, and the one in the list
    // serves when the path has no entry.
    for (const auto& dep : root.meta_alldeps.archives) {
        const auto* entry = entry_for(dep.path.text);
        report.deps_total_size += entry != nullptr ? size_of(entry->size) : size_of(dep.size);
    }

    const auto cache = package_cache_path(setting.tree);
    for (const auto& path : report.install_order) {
        const auto* entry = entry_for(path);
        const std::uint64_t size = entry != nullptr ? size_of(entry->size) : 0;
        // Without an entry the digest is empty, so the archive is never taken as cached: it adds 1
        // to the download count and 0 to the bytes.
        const std::string_view sha256 = entry != nullptr ? entry->sha256.text : std::string_view{};
        if (is_cached(cache, path, sha256)) {
            report.cache_hit_bytes += size;
        } else {
            report.to_download_bytes += size;
            ++report.to_download_count;
        }
    }
    return report;
}

}  // namespace tessary::install
