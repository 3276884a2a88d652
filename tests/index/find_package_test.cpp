/*
 * Resolves user-typed package texts against a shared catalogue and checks either the path of the
 * archive found or the exact refusal. A text with '#' is looked up by rule and artifact; otherwise
 * an exact path is tried first, then a name with an optional '@' version. When several archives
 * remain, differing versions are refused, then the highest revision and the exe artifact decide.
 * Separate tests with their own small catalogues cover candidate listing, escaping of control
 * bytes and an empty index.
 */
#include "index/find_package.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

using testing::catalog_builder;

// One catalogue covering every tie-break; each case names the archive it
// expects (by path) or the exact message.
const repository_index& catalogue() {
    // Built on first use and kept until the program ends, so the returned reference stays valid
    // across all the parameterised cases.
    static const catalog_builder built = [] {
        catalog_builder b;
        // Index order matters here: 1.3 stands before 1.2.13, so "zlib#dll" takes 1.3 as the first
        // match, while the list of versions must come out sorted with 1.2.13 first.
        b.add("zlib-1.3-1.7z").name("zlib").rule("zlib").artifact("dll").version("1.3").revision("1");
        b.add("zlib-1.2.13-4.7z").name("zlib").rule("zlib").artifact("dll").version("1.2.13").revision("4");
        // Revisions 2 and 10 tell numeric from text order: as text "2" would beat "10", but the
        // lookup must keep the archives of revision 10.
        b.add("bz-1.0-2.7z").name("bz").artifact("dll").version("1.0").revision("2");
        b.add("bz-1.0-10.7z").name("bz").artifact("dll").version("1.0").revision("10");
        b.add("bz-1.0-10b.7z").name("bz").artifact("dll").version("1.0").revision("10");
        // The exe artifact decides between the three archives of revision 10. It also has no rule,
        // so "#exe", whose rule part is empty, stops here before reaching two-1-a.7z or norule.7z.
        b.add("bz-1.0-10c.7z").name("bz").artifact("exe").version("1.0").revision("10");
        b.add("sv-1.0-3.7z").name("sv").version("1.0").revision("3");
        // Set through revision_string, this 99 must not outrank the plain 3 above; "sv" resolves
        // to sv-1.0-3.7z.
        b.add("sv-1.0-99.7z").name("sv").version("1.0").revision_string("99");
        b.add("two-1-a.7z").name("two").artifact("exe").version("1");
        b.add("two-1-b.7z").name("two").artifact("exe").version("1");
        b.add("at@1.7z").name("at").version("1");
        b.add("v-1.0@x.7z").name("v").version("1.0@x");
        b.add("v-1.0.7z").name("v").version("1.0");
        b.add("norule.7z").name("norule").artifact("exe");
        // A '#' in the path makes this archive unreachable by its exact path, because the text is
        // then read as rule "tool" and artifact "x.7z".
        b.add("tool#x.7z").name("tool").rule("tool").artifact("exe");
        b.add("Case.7z").name("Case").version("1");
        return b;
    }();
    return built.index;
}

// A case sets either expected_path or message and leaves the other null; the test branches on
// expected_path.
struct lookup_case {
    const char* text;
    const char* expected_path;  // nullptr when a message is expected
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// lookup_case. The quotes make an empty text or a leading space visible.
void PrintTo(const lookup_case& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class find_package_cases : public ::testing::TestWithParam<lookup_case> {};

TEST_P(find_package_cases, resolves_or_explains) {
    const auto& c = GetParam();
    const auto found = find_package(catalogue(), c.text);
    if (c.expected_path != nullptr) {
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_EQ(found.value()->path.text, c.expected_path);
    } else {
        ASSERT_FALSE(found.ok()) << "resolved to " << found.value()->path.text;
        EXPECT_EQ(found.error(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, find_package_cases,
    ::testing::Values(
        lookup_case{"", nullptr, "empty package name"},
        // rule#artifact: first match in index order; never tried as a path or name.
        lookup_case{"zlib#dll", "zlib-1.3-1.7z", nullptr},
        lookup_case{"#exe", "bz-1.0-10c.7z", nullptr},
        lookup_case{"zlib#exe", nullptr, "no archive for zlib#exe"},
        lookup_case{"tool#x.7z", nullptr, "no archive for tool#x.7z"},
        lookup_case{"tool#exe", "tool#x.7z", nullptr},
        lookup_case{"zlib#", nullptr, "no archive for zlib#"},
        // exact path wins before the '@' split
        lookup_case{"at@1.7z", "at@1.7z", nullptr},
        lookup_case{"zlib-1.2.13-4.7z", "zlib-1.2.13-4.7z", nullptr},
        // name@version splitting
        lookup_case{"@1.0", nullptr, "use name@version, got '@1.0'"},
        lookup_case{"foo@", nullptr, "use name@version, got 'foo@'"},
        lookup_case{"v@1.0@x", "v-1.0@x.7z", nullptr},
        lookup_case{"zlib@1.3", "zlib-1.3-1.7z", nullptr},
        lookup_case{"zlib@1.4", nullptr, "unknown package: zlib@1.4"},
        lookup_case{"nope", nullptr, "unknown package: nope"},
        lookup_case{"case", nullptr, "unknown package: case"},
        lookup_case{" zlib", nullptr, "unknown package:  zlib"},
        // several versions, listed in byte order
        lookup_case{"zlib", nullptr, "multiple versions of 'zlib'; specify one of: zlib@1.2.13, zlib@1.3"},
        lookup_case{"v", nullptr, "multiple versions of 'v'; specify one of: v@1.0, v@1.0@x"},
        // highest revision, then the exe artifact, else ambiguous
        lookup_case{"bz", "bz-1.0-10c.7z", nullptr},
        lookup_case{"sv", "sv-1.0-3.7z", nullptr},
        lookup_case{"two", nullptr, "ambiguous name 'two': two-1-a.7z (exe), two-1-b.7z (exe)"},
        lookup_case{"two@1", nullptr, "ambiguous name 'two@1': two-1-a.7z (exe), two-1-b.7z (exe)"}));

// The revision filter runs before the exe preference: the exe of revision 1 is already out when
// the two archives of revision 2 are compared. They are listed in index order, dll before dev, not
// sorted by path.
TEST(find_package, ambiguous_without_exe_lists_candidates_of_top_revision_only) {
    catalog_builder b;
    b.add("p-1-1.7z").name("p").artifact("exe").version("1").revision("1");
    b.add("p-1-2-dll.7z").name("p").artifact("dll").version("1").revision("2");
    b.add("p-1-2-dev.7z").name("p").artifact("dev").version("1").revision("2");
    const auto found = find_package(b.index, "p");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "ambiguous name 'p': p-1-2-dll.7z (dll), p-1-2-dev.7z (dev)");
}

// Versions, paths and artifacts are the index's text: a control byte in them
// must not reach the terminal through these messages.
TEST(find_package, refusals_escape_the_index_text_they_name) {
    catalog_builder b;
    b.add("esc-1.7z").name("esc").version("1\x1b]0;owned\x07").revision("1");
    b.add("esc-2.7z").name("esc").version("2").revision("1");
    b.add("amb-\x1b[2J.7z").name("amb").artifact("d\rll").version("1").revision("1");
    b.add("amb-b.7z").name("amb").artifact("dev").version("1").revision("1");
    const auto versions = find_package(b.index, "esc");
    ASSERT_FALSE(versions.ok());
    // Each control byte turns into a backslash, an x and two upper-case hex digits, so ESC (0x1B)
    // reads \x1B and BEL (0x07) reads \x07. Printable bytes around them stay as they are.
    EXPECT_EQ(versions.error(), "multiple versions of 'esc'; specify one of: esc@1\\x1B]0;owned\\x07, esc@2");
    const auto ambiguous = find_package(b.index, "amb");
    ASSERT_FALSE(ambiguous.ok());
    EXPECT_EQ(ambiguous.error(), "ambiguous name 'amb': amb-\\x1B[2J.7z (d\\x0Dll), amb-b.7z (dev)");
}

TEST(find_package, empty_index_reports_unknown_package) {
    const repository_index empty;
    const auto found = find_package(empty, "zlib");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "unknown package: zlib");
}

}  // namespace
}  // namespace tessary::install
