#include "net/content_range.hpp"

#include <gtest/gtest.h>

namespace tessary::install {
namespace {

TEST(ContentRange, ReadsWhatAPartialAnswerSaysAndRefusesTheRest) {
    struct range_case {
        const char* field;
        std::optional<content_range> expected;
    };
    const range_case cases[] = {
        {"bytes 100-199/200", content_range{100, 199, 200}},
        {"bytes 0-0/1", content_range{0, 0, 1}},
        {"Bytes 5-9/*", content_range{5, 9, std::nullopt}},
        {"bytes 0-18446744073709551614/18446744073709551615",
         content_range{0, 18446744073709551614ull, 18446744073709551615ull}},
        {"bytes */200", std::nullopt},  // what a 416 carries
        {"bytes 100-99/200", std::nullopt},
        {"bytes 100-200/200", std::nullopt},
        {"bytes 0-1/18446744073709551616", std::nullopt},
        {"bytes -5/200", std::nullopt},
        {"bytes 1-2", std::nullopt},
        {"bytes 1-2/x", std::nullopt},
        {"bytes +1-2/3", std::nullopt},
        {"items 1-2/3", std::nullopt},
        {"bytes=1-2/3", std::nullopt},
        {"", std::nullopt},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::optional<content_range> parsed = parse_content_range(c.field);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.expected->first);
        EXPECT_EQ(parsed->last, c.expected->last);
        EXPECT_EQ(parsed->total, c.expected->total);
    }
}

}  // namespace
}  // namespace tessary::install
