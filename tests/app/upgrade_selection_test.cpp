// The upgrade selection from data alone: an index, records and what the
// package cache would say, without a tree.
#include "app/upgrade_selection.hpp"

#include <gtest/gtest.h>

#include <map>

#include "index/local_index.hpp"
#include "index/planner.hpp"
#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

using list = std::vector<std::string>;

// What the package cache says, from tables.
struct cache_answers final : cached_archives {
    std::map<std::string, identity, std::less<>> identities;
    std::map<std::string, std::string, std::less<>> digests;

    std::optional<identity> identity_of(std::string_view archive) override {
        const auto found = identities.find(archive);
        if (found == identities.end()) return std::nullopt;
        return found->second;
    }
    // Absence is reported as an empty string, so an archive missing from the table and one stored
    // with an empty digest look the same to the selection.
    std::string digest_of(std::string_view archive) override {
        const auto found = digests.find(archive);
        return found == digests.end() ? std::string{} : found->second;
    }
};

// The index is built on the first call and kept in a static, so the reference handed out stays
// valid for the whole run and the tests share one catalogue. Both app releases are in it with
// different dependencies: old and shared belong to 1-1 only, new and nodig to 1-2 only, and base
// to both. cyc-a and cyc-b need each other, so no order can put dependencies first there.
const repository_index& catalogue() {
    static const testing::catalog_builder built = [] {
        testing::catalog_builder b;
        b.add("base-1-1.7z").name("base").sha256("b2");
        b.add("old-1-1.7z").name("old").sha256("o");
        b.add("shared-1-1.7z").name("shared").sha256("s");
        b.add("new-1-1.7z").name("new").sha256("n");
        b.add("nodig-1-1.7z").name("nodig");
        b.add("app-1-1.7z").name("app").sha256("a1")
            .deps({"base-1-1.7z", "old-1-1.7z", "shared-1-1.7z"})
            .alldeps({"base-1-1.7z", "old-1-1.7z", "shared-1-1.7z"});
        b.add("app-1-2.7z").name("app").version("1").revision("2").sha256("a2")
            .deps({"base-1-1.7z", "new-1-1.7z", "nodig-1-1.7z"})
            .alldeps({"base-1-1.7z", "new-1-1.7z", "nodig-1-1.7z"});
        b.add("other-1-1.7z").name("other").sha256("x").deps({"shared-1-1.7z"}).alldeps({"shared-1-1.7z"});
        b.add("zlib-1.3.1-2.7z").name("zlib").sha256("z2");
        b.add("cyc-a-1-1.7z").name("cyc-a").deps({"cyc-b-1-1.7z"}).alldeps({"cyc-b-1-1.7z"});
        b.add("cyc-b-1-1.7z").name("cyc-b").deps({"cyc-a-1-1.7z"}).alldeps({"cyc-a-1-1.7z"});
        return b;
    }();
    return built.index;
}

// target_path has to name an archive in catalogue(), because the entry found is dereferenced. The
// cache is taken by value: its lookup methods are not const, and a copy lets a const table row be
// passed.
upgrade_selection select(std::string_view target_path, const installed_list& records, cache_answers cache = {}) {
    const repository_index& index = catalogue();
    const repository_entry* target = find_archive_by_path(index, target_path);
    EXPECT_NE(target, nullptr) << target_path;
    // No cache on disk: every dependency comes from the index.
    meta_lookup lookup(index.archives, "/nonexistent/packages");
    return select_upgrade(index, *target, records, lookup, cache);
}

// One row: the installed records, each an archive path with its digest or an empty string, and the
// four lists expected when upgrading to target.
struct selection_case {
    const char* name;
    const char* target;
    installed_list records;
    cache_answers cache;
    // Tells an absent package from a current one: not_installed expects this empty, while
    // up_to_date expects the installed archive here and the other three lists empty.
    list releases;
    list remove;
    // Archives whose path stays the same but whose content differs or cannot be shown to match,
    // such as base with b1 recorded and b2 in the index.
    list replace;
    list install;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failing case
// instead of its raw bytes.
void PrintTo(const selection_case& c, std::ostream* os) { *os << c.name; }

class upgrade_selection_cases : public ::testing::TestWithParam<selection_case> {};

TEST_P(upgrade_selection_cases, chooses_what_to_remove_replace_and_install) {
    const selection_case& c = GetParam();
    const upgrade_selection chosen = select(c.target, c.records, c.cache);
    EXPECT_EQ(list(chosen.releases.begin(), chosen.releases.end()), c.releases);
    EXPECT_EQ(chosen.remove, c.remove);
    EXPECT_EQ(chosen.replace, c.replace);
    EXPECT_EQ(chosen.install, c.install);
}

cache_answers cached_digest(std::string archive, std::string digest) {
    cache_answers cache;
    cache.digests[std::move(archive)] = std::move(digest);
    return cache;
}

cache_answers cached_identity(std::string archive, std::string name) {
    cache_answers cache;
    cache.identities[std::move(archive)] = {std::move(name), ""};
    return cache;
}

// Where a record has no digest, the cached copy's digest is used: z2 equals the index's and
// nothing happens, z1 differs and the archive is replaced. In the last row vendor/zlib-build.7z is
// not in the catalogue, so only the cached identity says it is zlib; that makes it a release to
// remove, and zlib-1.3.1-2.7z is installed under its own path.
INSTANTIATE_TEST_SUITE_P(
    table, upgrade_selection_cases,
    ::testing::Values(
        selection_case{"not_installed", "app-1-2.7z", {{"other-1-1.7z", "x"}, {"shared-1-1.7z", "s"}}, {},
                       {}, {}, {}, {}},
        selection_case{"up_to_date", "zlib-1.3.1-2.7z", {{"zlib-1.3.1-2.7z", "z2"}}, {},
                       {"zlib-1.3.1-2.7z"}, {}, {}, {}},
        selection_case{"older_release_beside_it", "zlib-1.3.1-2.7z", {{"zlib-1.3.0-1.7z", "z1"}}, {},
                       {"zlib-1.3.0-1.7z"}, {"zlib-1.3.0-1.7z"}, {}, {"zlib-1.3.1-2.7z"}},
        // old goes with the release that needed it; shared stays for other;
        // base changed its digest; nodig has none to compare.
        selection_case{"dependencies_change",
                       "app-1-2.7z",
                       {{"app-1-1.7z", "a1"},
                        {"base-1-1.7z", "b1"},
                        {"old-1-1.7z", "o"},
                        {"shared-1-1.7z", "s"},
                        {"nodig-1-1.7z", ""},
                        {"other-1-1.7z", "x"}},
                       {},
                       {"app-1-1.7z"},
                       {"app-1-1.7z", "old-1-1.7z"},
                       {"base-1-1.7z", "nodig-1-1.7z"},
                       {"app-1-2.7z", "new-1-1.7z"}},
        selection_case{"record_without_digest_matches_its_cached_copy", "zlib-1.3.1-2.7z",
                       {{"zlib-1.3.1-2.7z", ""}}, cached_digest("zlib-1.3.1-2.7z", "z2"),
                       {"zlib-1.3.1-2.7z"}, {}, {}, {}},
        selection_case{"record_without_digest_differs_from_its_cached_copy", "zlib-1.3.1-2.7z",
                       {{"zlib-1.3.1-2.7z", ""}}, cached_digest("zlib-1.3.1-2.7z", "z1"),
                       {"zlib-1.3.1-2.7z"}, {}, {"zlib-1.3.1-2.7z"}, {}},
        selection_case{"unlisted_archive_named_by_its_cached_meta_info", "zlib-1.3.1-2.7z",
                       {{"vendor/zlib-build.7z", ""}}, cached_identity("vendor/zlib-build.7z", "zlib"),
                       {"vendor/zlib-build.7z"}, {"vendor/zlib-build.7z"}, {}, {"zlib-1.3.1-2.7z"}}));

// The target comes last here, after its dependencies. The install list is ordered differently: in
// dependencies_change app-1-2 stands before new.
TEST(upgrade_selection, needed_archives_come_dependencies_first) {
    const upgrade_selection chosen = select("app-1-2.7z", {{"app-1-1.7z", "a1"}});
    EXPECT_EQ(chosen.needed, (list{"base-1-1.7z", "new-1-1.7z", "nodig-1-1.7z", "app-1-2.7z"}));
}

TEST(upgrade_selection, a_dependency_cycle_throws_only_when_installed) {
    EXPECT_THROW(select("cyc-a-1-1.7z", {{"cyc-a-1-1.7z", ""}}), dep_cycle_error);
    // With no installed record the result has no releases, and the cycle in the target's
    // dependencies raises no error.
    EXPECT_TRUE(select("cyc-a-1-1.7z", {}).releases.empty());
}

}  // namespace
}  // namespace tessary::install
