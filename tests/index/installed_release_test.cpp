/*
 * Decides whether an installed archive's path is some release of the package that an index entry
 * describes, and picks the installed record that belongs to an entry. The first part is a table of
 * record and entry paths, with the yes or no expected for each. The second builds on the same
 * notion: an exact path wins, and without one the first matching release in the list is taken.
 */
#include "index/installed_release.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

// The package name comes from the entry, not from the record. That keeps zlib-dev-1.3-2.7z from
// counting as a release of zlib, yet lets it match an entry named zlib-dev.
struct release_case {
    const char* record;
    const char* entry_path;
    const char* entry_name;
    bool release;
};

void PrintTo(const release_case& c, std::ostream* os) {
    *os << c.record << " vs " << c.entry_path << " (" << c.entry_name << ")";
}

class release_cases : public ::testing::TestWithParam<release_case> {};

TEST_P(release_cases, matches_name_version_revision) {
    const auto& c = GetParam();
    testing::catalog_builder b;
    // Version and revision are left unset on the entry, so the answer has to come from the paths
    // and the name alone.
    b.add(c.entry_path).name(c.entry_name);
    EXPECT_EQ(is_release_of(c.record, b.index.archives.front()), c.release);
}

// An accepted file name is the name, '-', digits in dot-separated groups, '-', digits and ".7z".
// For example zlib-1-0.7z passes as version 1, revision 0, while 1..3, .1.3 and 1.3. fail on an
// empty group. The record may be older or newer than the entry.
INSTANTIATE_TEST_SUITE_P(
    table, release_cases,
    ::testing::Values(release_case{"zlib-1.3.1-2.7z", "zlib-1.3.2-1.7z", "zlib", true},
                      release_case{"zlib-1-0.7z", "zlib-1.3.2-1.7z", "zlib", true},
                      release_case{"zlib-1.3.1.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1.3b-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1..3-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-.1.3-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1.3.-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1.3-2b.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1.3-.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib--2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-1.3-2.zip", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-dev-1.3-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"zlib-dev-1.3-2.7z", "zlib-dev-1.4-1.7z", "zlib-dev", true},
                      release_case{"Zlib-1.3-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      // directories must agree after folding "." and ".." and either slash
                      release_case{"other/zlib-1.3.1-2.7z", "zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"x/zlib-1.3.1-2.7z", "y/zlib-1.3.2-1.7z", "zlib", false},
                      release_case{"x\\zlib-1.3.1-2.7z", "x/zlib-1.3.2-1.7z", "zlib", true},
                      release_case{"x/./y/../zlib-1.3.1-2.7z", "x/zlib-1.3.2-1.7z", "zlib", true},
                      release_case{"", "zlib-1.3.2-1.7z", "zlib", false}));

TEST(installed_release, find_for_prefers_exact_path_then_first_release) {
    testing::catalog_builder b;
    b.add("zlib-1.3-2.7z").name("zlib");
    const auto& entry = b.index.archives.front();

    // Two records are releases of zlib; the earlier one, "a", is expected although "b" has the
    // higher version.
    const installed_list releases{{"bz-1-1.7z", ""}, {"zlib-1.1-1.7z", "a"}, {"zlib-1.2-1.7z", "b"}};
    ASSERT_NE(find_installed_for(releases, entry), nullptr);
    EXPECT_EQ(find_installed_for(releases, entry)->sha256, "a");

    auto with_exact = releases;
    // Appended last on purpose: the search may not stop at the first release, since an exact path
    // further down still wins.
    with_exact.push_back({"zlib-1.3-2.7z", "exact"});
    EXPECT_EQ(find_installed_for(with_exact, entry)->sha256, "exact");

    EXPECT_EQ(find_installed_for({{"bz-1-1.7z", ""}}, entry), nullptr);
}

}  // namespace
}  // namespace tessary::install
