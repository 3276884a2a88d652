#include "net/write_behind.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessary::install {
namespace {

// Pieces of many sizes through a queue smaller than most of them: the
// consumer sees every byte once, in order, body after body.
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

// More bodies than writing threads, each thread held up in a consumer: a
// drain takes its own pieces rather than wait for a thread, and however
// many bodies there are, the threads are a few shared ones.
TEST(write_behind, bodies_share_a_few_threads_and_a_drain_never_waits_for_one) {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::set<std::thread::id> takers;
    const auto held = [&](std::string_view) {
        std::unique_lock lock(mutex);
        takers.insert(std::this_thread::get_id());
        changed.wait(lock, [&] { return open; });
        return true;
    };
    const unsigned bodies = write_behind::most_threads() + 3;
    std::vector<std::unique_ptr<write_behind>> held_writers;
    for (unsigned i = 0; i < bodies; ++i) {
        held_writers.push_back(std::make_unique<write_behind>(held));
        ASSERT_TRUE(held_writers.back()->push("piece"));
    }
    std::string seen;
    write_behind free_writer([&](std::string_view piece) {
        seen += piece;
        return true;
    });
    ASSERT_TRUE(free_writer.push("taken "));
    ASSERT_TRUE(free_writer.push("here"));
    ASSERT_TRUE(free_writer.drain());
    EXPECT_EQ(seen, "taken here");

    {
        std::lock_guard lock(mutex);
        open = true;
    }
    changed.notify_all();
    for (auto& writer : held_writers) ASSERT_TRUE(writer->drain());
    takers.erase(std::this_thread::get_id());
    EXPECT_LE(takers.size(), write_behind::most_threads());
}

}  // namespace
}  // namespace tessary::install
