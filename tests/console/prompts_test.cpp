/*
 * Checks how confirm_proceed reads the answer to its question, with string streams in place of the
 * console. The table covers the default and the accepted answers, and the last test covers the
 * path that asks nothing.
 */
#include "console/prompts.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessary::install {
namespace {

struct answer_case {
    const char* input;  // what standard input holds; the first line is the answer
    bool yes;
};

// Shows the input quoted and escaped in test output, so a row holding just a newline stays
// readable.
void PrintTo(const answer_case& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.input)); }

class proceed_answers : public ::testing::TestWithParam<answer_case> {};

TEST_P(proceed_answers, default_is_yes) {
    std::istringstream in(GetParam().input);
    std::ostringstream out;
    EXPECT_EQ(confirm_proceed(false, in, out), GetParam().yes);
    EXPECT_EQ(out.str(), "Proceed? [Y/n] ");
}

// The first character of the first line decides: "Yo" is a yes, " y" is a no because of its space.
// An empty line or the end of input takes the default, yes.
INSTANTIATE_TEST_SUITE_P(table, proceed_answers,
                         ::testing::Values(answer_case{"", true}, answer_case{"\n", true}, answer_case{"y\n", true},
                                           answer_case{"Y", true}, answer_case{"yes\n", true},
                                           answer_case{"Yo\n", true}, answer_case{"n\n", false},
                                           answer_case{"no\n", false}, answer_case{"x\n", false},
                                           answer_case{" y\n", false}, answer_case{"\ny\n", true}));

TEST(confirm_proceed, assume_yes_asks_nothing) {
    std::istringstream in("n\n");
    std::ostringstream out;
    EXPECT_TRUE(confirm_proceed(true, in, out));
    EXPECT_EQ(out.str(), "");
    // Still at position 0, so the "n" was not even read.
    EXPECT_EQ(in.tellg(), 0);
}

}  // namespace
}  // namespace tessary::install
