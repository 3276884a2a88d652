#include "sevenz/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tessary::install {
namespace {

// An archive's share waits for room while the writer still holds the one
// before it: what its wait makes free (readers left open, closed) stays
// free for it. Were a reader opened meanwhile charged there, the share
// would never fit once the writer let go, and the run would hang.
TEST(memory_budget, room_made_for_a_waiting_take_is_not_taken_by_try_take) {
    memory_budget budget(100);
    ASSERT_TRUE(budget.try_take(50));  // the archive being written
    ASSERT_TRUE(budget.try_take(30));  // a header left open
    std::promise<void> shed;
    std::thread share([&] {
        EXPECT_TRUE(budget.take(100, {}, [&] {
            budget.give(30);
            shed.set_value();
        }));
    });
    shed.get_future().wait();
    const bool charged = budget.try_take(10);  // a header weighed meanwhile
    EXPECT_FALSE(charged);
    if (charged) budget.give(10);  // so that the join below still ends
    budget.give(50);
    share.join();
    EXPECT_EQ(budget.held(), 100u);
}

// A waiter that gives up takes nothing and no longer holds try_take off.
TEST(memory_budget, a_take_that_gives_up_leaves_the_budget_as_it_was) {
    memory_budget budget(100);
    ASSERT_TRUE(budget.try_take(60));
    std::atomic<bool> stop{false};
    std::promise<void> waiting;
    std::thread share([&] {
        EXPECT_FALSE(budget.take(50, [&] { return stop.load(); }, [&] { waiting.set_value(); }));
    });
    waiting.get_future().wait();
    stop = true;
    budget.wake();
    share.join();
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_TRUE(budget.try_take(40));
}

}  // namespace
}  // namespace tessary::install
