/*
 * Pins down that split_path only cuts and never tidies: empty and ".." parts stay in place.
 */
#include "common/path_parts.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(split_path, keeps_empty_parts_and_splits_on_both_slashes) {
    using parts = std::vector<std::string_view>;
    EXPECT_EQ(split_path(""), parts{""});
    EXPECT_EQ(split_path("a"), parts{"a"});
    // Three slashes give four parts, the last one empty because of the trailing slash.
    EXPECT_EQ(split_path("a//b/"), (parts{"a", "", "b", ""}));
    EXPECT_EQ(split_path("/a\\b"), (parts{"", "a", "b"}));
    EXPECT_EQ(split_path("x/../y"), (parts{"x", "..", "y"}));
}

}  // namespace
}  // namespace tessary::install
