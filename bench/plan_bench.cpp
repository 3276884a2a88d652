// Planning cost on a large catalogue: build_plan as a whole, and the install
// ordering alone against the literal rescan-the-list rule it replaces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/planner.hpp"

using namespace tessary::install;

namespace {

constexpr int index_size = 10000;
constexpr int plan_nodes = 2000;
constexpr int max_deps = 4;

// Rescan from the start of the list for the first node whose dependencies are
// all placed: the rule as first stated, quadratic in the number of nodes.
std::vector<std::string> reference_order(const std::vector<std::string>& nodes, const dependency_map& deps) {
    std::set<std::string, std::less<>> remaining(nodes.begin(), nodes.end());
    std::vector<std::string> order;
    while (!remaining.empty()) {
        bool placed = false;
        for (const auto& node : nodes) {
            if (!remaining.contains(node)) continue;
            bool ready = true;
            if (const auto it = deps.find(node); it != deps.end()) {
                for (const auto& dep : it->second) {
                    if (dep != node && remaining.contains(dep)) {
                        ready = false;
                        break;
                    }
                }
            }
            if (ready) {
                order.push_back(node);
                remaining.erase(node);
                placed = true;
                break;
            }
        }
        if (!placed) throw dep_cycle_error();
    }
    return order;
}

struct catalogue {
    std::deque<std::string> pool;
    repository_index index;

    maplume::value_t text(std::string s, maplume::value_kind kind = maplume::value_kind::string) {
        pool.push_back(std::move(s));
        return {pool.back(), kind};
    }
};

std::string archive_name(int i) { return "pkg" + std::to_string(i) + "-1.0-1.7z"; }

// Entry 0 is the root; its alldeps are entries 1..plan_nodes-1, listed in
// shuffled order. Each depends on a few entries of higher number, so the
// graph is acyclic but the list order rarely matches the dependency order.
void fill(catalogue& c) {
    std::mt19937 gen(20240611);
    c.index.archives.resize(index_size);
    for (int i = 0; i < index_size; ++i) {
        auto& e = c.index.archives[i];
        e.path = c.text(archive_name(i));
        e.name = c.text("pkg" + std::to_string(i));
        e.version = c.text("1.0");
        e.revision = c.text("1", maplume::value_kind::integer);
        e.size = c.text(std::to_string(1000 + i), maplume::value_kind::integer);
        e.sha256 = c.text(std::string(64, 'a'));
        if (i == 0) continue;
        const int limit = i < plan_nodes ? plan_nodes : index_size;
        const int count = std::uniform_int_distribution<int>(0, max_deps)(gen);
        for (int k = 0; k < count && i + 1 < limit; ++k) {
            const int dep = std::uniform_int_distribution<int>(i + 1, limit - 1)(gen);
            e.meta_deps.archives.push_back(c.text(archive_name(dep)));
        }
    }
    std::vector<int> members;
    for (int i = 1; i < plan_nodes; ++i) members.push_back(i);
    std::shuffle(members.begin(), members.end(), gen);
    auto& root = c.index.archives[0];
    for (int i : members) {
        root.meta_deps.archives.push_back(c.text(archive_name(i)));
        root.meta_alldeps.archives.push_back({c.text(archive_name(i)), {}, {}});
    }
}

template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    catalogue c;
    fill(c);

    plan_setting setting;
    setting.root = std::filesystem::temp_directory_path() / "tessary-plan-bench";
    setting.variant = "shared";
    setting.tree = setting.root / "shared";  // never created: nothing counts as cached

    std::size_t planned = 0;
    const double plan_ms = best_ms(10, [&] {
        auto plan = build_plan(setting, c.index, {}, archive_name(0));
        if (!plan) {
            std::fprintf(stderr, "plan failed: %s\n", plan.error().c_str());
            std::exit(1);
        }
        planned = plan->install_order.size();
    });

    // The same nodes and dependency lists build_plan orders.
    std::vector<std::string> nodes{archive_name(0)};
    for (const auto& a : c.index.archives[0].meta_alldeps.archives) nodes.emplace_back(a.path.text);
    dependency_map deps;
    for (int i = 0; i < plan_nodes; ++i) {
        auto& list = deps[archive_name(i)];
        for (const auto& d : c.index.archives[i].meta_deps.archives) list.emplace_back(d.text);
    }

    std::vector<std::string> fast, slow;
    const double fast_ms = best_ms(10, [&] { fast = order_by_dependencies(nodes, deps); });
    const double slow_ms = best_ms(3, [&] { slow = reference_order(nodes, deps); });
    if (fast != slow) {
        std::fprintf(stderr, "orders differ\n");
        return 1;
    }

    std::printf("index entries: %d, plan nodes: %zu (ordered %zu)\n", index_size, nodes.size(), planned);
    std::printf("build_plan:                 %10.3f ms\n", plan_ms);
    std::printf("order_by_dependencies:      %10.3f ms\n", fast_ms);
    std::printf("literal rescan ordering:    %10.3f ms\n", slow_ms);
    std::printf("ratio rescan / fast:        %10.1f x\n", slow_ms / fast_ms);
    return 0;
}
