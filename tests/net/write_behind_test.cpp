#include "net/write_behind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary::install {
namespace {

// Pieces of many sizes through a queue smaller than most of them: the
// consumer sees every byte once, in order, and a drained writer takes the
// next body on a new thread.
TEST(write_behind, hands_every_piece_on_in_order) {
    std::string seen;
    write_behind writer(
        [&](std::string_view piece) {
            seen += piece;
            return true;
        },
        64);
    for (int body = 0; body < 2; ++body) {
        std::string sent;
        for (int i = 0; i < 2000; ++i) {
            const std::string piece(static_cast<std::size_t>(i % 97), static_cast<char>('a' + (i + body) % 26));
            sent += piece;
            ASSERT_TRUE(writer.push(piece));
        }
        ASSERT_TRUE(writer.drain());
        EXPECT_EQ(seen, sent);
        seen.clear();
    }
}

// A piece the consumer refuses stops the body: nothing after it is taken,
// pushes and drain say so, and only reset makes the writer usable again.
TEST(write_behind, a_refused_piece_stops_the_body_until_reset) {
    std::string seen;
    write_behind writer([&](std::string_view piece) {
        if (piece == "bad") return false;
        seen += piece;
        return true;
    });
    ASSERT_TRUE(writer.push("one "));
    ASSERT_TRUE(writer.push("bad"));
    // Told at the latest by drain; every push after it is refused or dropped.
    for (int i = 0; i < 100 && writer.push("late "); ++i) {
    }
    EXPECT_FALSE(writer.drain());
    EXPECT_FALSE(writer.push("later "));
    EXPECT_EQ(seen, "one ");

    writer.reset();
    ASSERT_TRUE(writer.push("again"));
    ASSERT_TRUE(writer.drain());
    EXPECT_EQ(seen, "one again");
}

}  // namespace
}  // namespace tessary::install
