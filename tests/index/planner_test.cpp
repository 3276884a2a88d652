/*
 * Checks dependency ordering and plan building, the two steps that turn a package name into an
 * install list. The ordering half compares order_by_dependencies with a hand-written table and
 * with reference_order, a slow model run on the same random graphs, where a cycle must show up as
 * an exception in both. The planning half gives build_plan a small catalogue and a scratch
 * directory whose cache holds two files, then compares order, sizes and download counts with sums
 * worked out by hand. There a cycle comes back as an error text in the result, not as an
 * exception.
 */
#include "index/planner.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/support/catalog_builder.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using strings = std::vector<std::string>;

// The ordering rule written out literally: rescan the list from the start and
// place the first node whose dependencies are all placed (or outside the set,
// or itself). Quadratic, but obviously right; the fast version must agree.
strings reference_order(const strings& nodes, const dependency_map& deps) {
    // The set collapses repeats, so a node listed twice is placed once, at the turn of its first
    // mention.
    std::set<std::string> remaining(nodes.begin(), nodes.end());
    strings order;
    while (!remaining.empty()) {
        bool placed = false;
        // The scan starts again from the front after each placement, because an earlier node may
        // just have become ready and then goes before later ones. With R, A, B, C, where R and A
        // need C and C needs B, the passes place B, C, R, A.
        for (const auto& node : nodes) {
            if (!remaining.contains(node)) continue;
            bool ready = true;
            if (const auto it = deps.find(node); it != deps.end()) {
                for (const auto& dep : it->second) {
                    // A dependency blocks only while it is still in remaining. Placed nodes and
                    // names outside the list both fail that test, so neither holds a node back.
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
        // A whole pass without a placement means each remaining node waits for another remaining
        // one. In a finite set that is a cycle, and the part of the order already built is
        // dropped.
        if (!placed) throw dep_cycle_error();
    }
    return order;
}

// One row of the ordering table. When cycle is set, order is not looked at.
struct order_case {
    const char* name;
    strings nodes;
    dependency_map deps;
    strings order;
    bool cycle = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// order_case. It makes a failing row show its name.
void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class order_cases : public ::testing::TestWithParam<order_case> {};

TEST_P(order_cases, dependencies_first_then_list_order) {
    const auto& c = GetParam();
    if (c.cycle) {
        EXPECT_THROW(order_by_dependencies(c.nodes, c.deps), dep_cycle_error);
        // The second call exists only to read the message. If it did not throw, nothing would fail
        // here, but EXPECT_THROW above would already have reported it.
        try {
            (void)order_by_dependencies(c.nodes, c.deps);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "dependency cycle detected");
        }
    } else {
        EXPECT_EQ(order_by_dependencies(c.nodes, c.deps), c.order);
    }
}

// In "chain", R waits for A and C, so A goes first. R still waits for C, so B follows, then C, and
// R comes last. In "cycle_behind_ready_nodes", R could be placed, yet the ring A, B, C makes the
// whole call throw.
INSTANTIATE_TEST_SUITE_P(
    table, order_cases,
    ::testing::Values(
        order_case{"chain", {"R", "A", "B", "C"}, {{"R", {"A", "C"}}, {"C", {"B"}}}, {"A", "B", "C", "R"}},
        order_case{"root_needs_both", {"R", "X", "Y"}, {{"R", {"X", "Y"}}}, {"X", "Y", "R"}},
        order_case{"root_needs_nothing", {"R", "X", "Y"}, {{"R", {}}}, {"R", "X", "Y"}},
        order_case{"self_dependency", {"A"}, {{"A", {"A"}}}, {"A"}},
        order_case{"outside_dependency", {"R", "A"}, {{"R", {"Z", "A"}}, {"A", {"Q"}}}, {"A", "R"}},
        order_case{"earliest_ready_wins", {"R", "A", "B", "C"}, {{"R", {"C"}}, {"A", {"C"}}, {"C", {"B"}}},
                   {"B", "C", "R", "A"}},
        order_case{"repeated_node_once", {"R", "A", "R", "A"}, {{"R", {"A"}}}, {"A", "R"}},
        order_case{"repeated_dependency", {"R", "A"}, {{"R", {"A", "A"}}}, {"A", "R"}},
        order_case{"empty", {}, {}, {}},
        order_case{"two_cycle", {"A", "B"}, {{"A", {"B"}}, {"B", {"A"}}}, {}, true},
        order_case{"cycle_behind_ready_nodes", {"R", "A", "B", "C"}, {{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}},
                   {}, true}));

// Random graphs with fixed seeds: self-loops, dependencies outside the node
// set, duplicates and (in the denser ones) cycles.
TEST(order_by_dependencies, agrees_with_the_literal_rule_on_random_graphs) {
    int cycles = 0;
    int orders = 0;
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        // The seed fixes the generator, and failures print it. The standard leaves the
        // distributions' algorithms open, so another standard library may draw different graphs
        // from the same seed.
        std::mt19937 gen(seed);
        const int n = std::uniform_int_distribution<int>(1, 40)(gen);
        const double density = std::uniform_real_distribution<double>(0.0, 0.15)(gen);
        const bool acyclic_bias = seed % 2 == 0;
        strings nodes;
        for (int i = 0; i < n; ++i) nodes.push_back("n" + std::to_string(i));
        std::shuffle(nodes.begin(), nodes.end(), gen);
        if (seed % 5 == 0) nodes.push_back(nodes.front());  // a repeated node

        dependency_map deps;
        for (int i = 0; i < n; ++i) {
            // Indexing creates the entry even when no dependency is drawn, so nodes with an empty
            // list are covered too.
            auto& list = deps["n" + std::to_string(i)];
            // Running j up to n + 4 yields five names that are in no node list, which act as
            // outside dependencies. With n = 3, i = 1 and an even seed, the candidates are n0 and
            // n3 to n7.
            for (int j = 0; j < n + 5; ++j) {
                // Edges only towards lower numbers cannot form a cycle.
                if (acyclic_bias && j >= i && j < n) continue;
                if (std::bernoulli_distribution(density)(gen)) list.push_back("n" + std::to_string(j));
            }
            // Self-loops are added for even seeds as well, since they do not count as cycles. For
            // odd seeds this can repeat a self-loop drawn above.
            if (std::bernoulli_distribution(0.1)(gen)) list.push_back("n" + std::to_string(i));
        }

        bool reference_cycle = false;
        strings expected;
        // The model decides which outcome is expected, and order_by_dependencies has to follow it
        // in both directions.
        try {
            expected = reference_order(nodes, deps);
        } catch (const dep_cycle_error&) {
            reference_cycle = true;
        }
        if (reference_cycle) {
            ++cycles;
            EXPECT_THROW(order_by_dependencies(nodes, deps), dep_cycle_error) << "seed " << seed;
        } else {
            ++orders;
            EXPECT_EQ(order_by_dependencies(nodes, deps), expected) << "seed " << seed;
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(cycles, 0);
    EXPECT_GT(orders, 0);
}

// Digest that is_cached accepts for a file holding the bytes "abc". The upper-case form below has
// the same digits and must not match.
constexpr const char* abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* abc_sha_upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

class plan_fixture : public ::testing::Test {
protected:
    plan_fixture() {
        setting.root = scratch.path();
        setting.variant = "shared";
        setting.tree = scratch.path() / "shared";
        std::filesystem::create_directories(package_cache_path(setting.tree));
        // R needs A and C directly, C needs B; D is named twice by R's alldeps,
        // E only by the alldeps list (not an index entry).
        catalogue.add("R.7z").name("r").size("1000").sha256("r-digest").deps({"A.7z", "C.7z"});
        // These sizes differ on purpose from those of the index entries added below, so the totals
        // show which source was used. Only E, which has no entry, counts with its listed size.
        catalogue.alldep("A.7z", "1").alldep("B.7z", "2").alldep("C.7z", "3").alldep("D.7z", "4")
            .alldep("E.7z", "50").alldep("D.7z", "4");
        catalogue.add("A.7z").name("a").size("10").sha256(abc_sha);
        catalogue.add("B.7z").name("b").size("20").sha256(abc_sha_upper);
        catalogue.add("C.7z").name("c").size("30").sha256("c-digest").deps({"B.7z", "Z.7z"});
        catalogue.add("D.7z").name("d").sha256("d-digest");  // no size: adds 0, no fallback
        // A second entry for the same path. The expected totals hold only if the first one, with
        // size 10, is used.
        catalogue.add("A.7z").name("a-shadow").size("999999");
        // loop2 has to be in the alldeps list too: the ordering ignores dependencies outside its
        // set, so the cycle would otherwise go unseen.
        catalogue.add("loop.7z").name("loop").deps({"loop2.7z"}).alldeps({"loop2.7z"});
        catalogue.add("loop2.7z").name("loop2").deps({"loop.7z"});
        catalogue.add("alone.7z").name("alone").size("7");
        cache_file("A.7z", "abc");
        cache_file("B.7z", "abc");
    }

    void cache_file(const char* name, const char* bytes) {
        testing::write_bytes(package_cache_path(setting.tree) / name, bytes);
    }

    testing::scratch_dir scratch;
    plan_setting setting;
    testing::catalog_builder catalogue;
};

TEST_F(plan_fixture, orders_counts_and_totals) {
    const auto plan = build_plan(setting, catalogue.index, {}, "r");
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->root_path, path_text(scratch.path()));
    EXPECT_EQ(plan->tree, "shared");
    EXPECT_EQ(plan->tree_path, path_text(setting.tree));
    EXPECT_EQ(plan->package_name, "r");
    EXPECT_EQ(plan->root_archive, "R.7z");
    EXPECT_EQ(plan->root_archive_size, 1000u);
    // R waits until A, B and C are placed. D and E are not among its direct dependencies, so R
    // goes ahead of them. Z, needed by C but absent from R's alldeps, does not enter the plan.
    EXPECT_EQ(plan->install_order, (strings{"A.7z", "B.7z", "C.7z", "R.7z", "D.7z", "E.7z"}));
    EXPECT_EQ(plan->deps_total_size, 10u + 20 + 30 + 0 + 50 + 0);
    // A is cached with the right digest; B's digest differs only in case.
    EXPECT_EQ(plan->cache_hit_bytes, 10u);
    // B, C, R, D and E. E counts as a download but adds nothing to the bytes below: its 50 appears
    // in deps_total_size alone.
    EXPECT_EQ(plan->to_download_count, 5u);
    EXPECT_EQ(plan->to_download_bytes, 20u + 30 + 1000);
}

TEST_F(plan_fixture, installed_archives_are_left_out_unless_forced) {
    installed_list installed{{"R.7z", ""}, {"A.7z", ""}, {"B.7z", ""}, {"C.7z", ""}, {"D.7z", ""}, {"E.7z", ""}};
    const auto plan = build_plan(setting, catalogue.index, installed, "R.7z");
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_TRUE(plan->install_order.empty());
    EXPECT_EQ(plan->cache_hit_bytes + plan->to_download_bytes + plan->to_download_count, 0u);
    // The two size totals describe the package, not the work left, so installed archives still
    // count: 10 + 20 + 30 + 0 + 50.
    EXPECT_EQ(plan->deps_total_size, 110u);
    EXPECT_EQ(plan->root_archive_size, 1000u);

    // Force ignores the installed list but not the cache, so A is still a hit and five downloads
    // remain. GoogleTest builds a new fixture for each test, so the flag does not leak.
    setting.force = true;
    const auto forced = build_plan(setting, catalogue.index, installed, "R.7z");
    ASSERT_TRUE(forced.ok()) << forced.error();
    EXPECT_EQ(forced->install_order.size(), 6u);
    EXPECT_EQ(forced->cache_hit_bytes, 10u);
    EXPECT_EQ(forced->to_download_count, 5u);
}

TEST_F(plan_fixture, entry_without_alldeps_plans_itself) {
    const auto plan = build_plan(setting, catalogue.index, {{"other.7z", ""}}, "alone");
    ASSERT_TRUE(plan.ok()) << plan.error();
    EXPECT_EQ(plan->install_order, strings{"alone.7z"});
    // The package's own size is not part of the dependency total. Its 7 bytes appear only in the
    // download sum.
    EXPECT_EQ(plan->deps_total_size, 0u);
    EXPECT_EQ(plan->to_download_count, 1u);
    EXPECT_EQ(plan->to_download_bytes, 7u);
}

TEST_F(plan_fixture, failures_carry_their_message) {
    const auto unknown = build_plan(setting, catalogue.index, {}, "nothing");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown package: nothing");

    const auto cycle = build_plan(setting, catalogue.index, {}, "loop");
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error(), "dependency cycle detected");
}

TEST_F(plan_fixture, is_cached_needs_an_exact_digest_of_an_existing_file) {
    const auto cache = package_cache_path(setting.tree);
    EXPECT_TRUE(is_cached(cache, "A.7z", abc_sha));
    EXPECT_FALSE(is_cached(cache, "A.7z", abc_sha_upper));
    EXPECT_FALSE(is_cached(cache, "A.7z", ""));
    EXPECT_FALSE(is_cached(cache, "missing.7z", abc_sha));
    std::filesystem::create_directory(cache / "dir.7z");
    EXPECT_FALSE(is_cached(cache, "dir.7z", abc_sha));
    // A matching file outside the cache is not consulted.
    testing::write_bytes(setting.tree / "outside.7z", "abc");
    EXPECT_FALSE(is_cached(cache, "../outside.7z", abc_sha));
    // Joining a path with an absolute one discards the left side, so a plain cache / name would
    // reach this file, whose bytes do match the digest.
    EXPECT_FALSE(is_cached(cache, path_text(setting.tree / "outside.7z"), abc_sha));
}

}  // namespace
}  // namespace tessary::install
