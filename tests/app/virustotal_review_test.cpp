/*
 * Checks the question asked before flagged packages are installed: given an index and the chosen
 * paths, the review lists the flagged ones and reads one answer. The table runs each answer
 * against the same entries and the same exact listing, so only the returned decision varies.
 * Separate tests cover the escaping of control bytes and the silent pass when nothing is flagged.
 */
#include "app/virustotal_review.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/catalog_builder.hpp"

namespace tessary::install {
namespace {

struct answer_case {
    const char* input;  // what standard input holds; the first line is the answer
    bool yes;
};

// Quoted and escaped printing keeps an empty input and a lone newline apart in the test output.
void PrintTo(const answer_case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.input)); }

const std::vector<repository_entry>& flagged_index() {
    static const testing::catalog_builder built = [] {
        testing::catalog_builder b;
        b.add("clean.7z");
        b.add("bad.7z").virustotal_url("https://vt.example/bad").detection("EngA", "malicious", "Trojan.X")
            .detection("EngB", "suspicious", "Heur");
        b.add("no-url.7z").detection("EngC", "malicious", "Worm");
        // A second entry under a path already present: the first one is used, so this detection
        // must not reach the listing.
        b.add("bad.7z").detection("Shadowed", "malicious", "never shown");
        // A report link alone, with no detection, does not flag a package.
        b.add("empty-report.7z").virustotal_url("https://vt.example/empty");
        return b;
    }();
    return built.index.archives;
}

// The order follows the requested paths, not the index, so no-url.7z comes before bad.7z.
constexpr const char* flagged_listing =
    "VirusTotal detections:\n"
    "  no-url.7z\n"
    "    EngC: malicious Worm\n"
    "  bad.7z\n"
    "    https://vt.example/bad\n"
    "    EngA: malicious Trojan.X\n"
    "    EngB: suspicious Heur\n"
    "Install these packages anyway? [y/N] ";

class virustotal_answers : public ::testing::TestWithParam<answer_case> {};

TEST_P(virustotal_answers, default_is_no) {
    std::istringstream in(GetParam().input);
    std::ostringstream out;
    const std::vector<std::string> paths{"clean.7z", "no-url.7z", "unknown.7z", "bad.7z", "empty-report.7z"};
    EXPECT_EQ(review_virustotal(flagged_index(), paths, in, out), GetParam().yes);
    EXPECT_EQ(out.str(), flagged_listing);
}

// The whole line has to match: YES and Yes count, even without a newline, but spaces are not
// trimmed, so "y " means no.
INSTANTIATE_TEST_SUITE_P(table, virustotal_answers,
                         ::testing::Values(answer_case{"", false}, answer_case{"\n", false},
                                           answer_case{"y\n", true}, answer_case{"YES\n", true},
                                           answer_case{"Yes", true}, answer_case{"y \n", false},
                                           answer_case{"yeah\n", false}, answer_case{"n\n", false},
                                           answer_case{" y\n", false}));

TEST(review_virustotal, control_bytes_in_the_report_are_shown_escaped) {
    testing::catalog_builder b;
    // A raw newline here would split the detection's line in two, so such bytes are shown as \x
    // and two uppercase hex digits.
    b.add("x\x1B.7z").virustotal_url("https://vt\r.example").detection("Eng\x07", "mal\nicious", "T\x7F");
    std::istringstream in("n\n");
    std::ostringstream out;
    EXPECT_FALSE(review_virustotal(b.index.archives, {"x\x1B.7z"}, in, out));
    EXPECT_EQ(out.str(),
              "VirusTotal detections:\n"
              "  x\\x1B.7z\n"
              "    https://vt\\x0D.example\n"
              "    Eng\\x07: mal\\x0Aicious T\\x7F\n"
              "Install these packages anyway? [y/N] ");
}

TEST(review_virustotal, nothing_flagged_asks_nothing) {
    // Were the question asked, this n would turn the result false.
    std::istringstream in("n\n");
    std::ostringstream out;
    EXPECT_TRUE(review_virustotal(flagged_index(), {"clean.7z", "empty-report.7z", "unknown.7z"}, in, out));
    EXPECT_TRUE(review_virustotal(flagged_index(), {}, in, out));
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tessary::install
