#include "net/connection_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::install {
namespace {

// Records its own closing, as a socket would.
struct fake_connection {
    std::string name;
    std::vector<std::string>* closed;
    ~fake_connection() { closed->push_back(name); }
};

struct ConnectionPool : ::testing::Test {
    std::vector<std::string> closed;
    connection_pool<fake_connection> pool{2};

    std::unique_ptr<fake_connection> open(const std::string& name) {
        pool.opening();
        return std::make_unique<fake_connection>(name, &closed);
    }
};

TEST_F(ConnectionPool, LendsOnlyAConnectionToTheSameServerTheLastGivenBackFirst) {
    pool.give_back("a:443", open("a1"));
    pool.give_back("a:443", open("a2"));
    EXPECT_EQ(pool.lend("b:443"), nullptr);
    auto lent = pool.lend("a:443");
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent->name, "a2");
    EXPECT_EQ(pool.open(), 2u);
    EXPECT_TRUE(closed.empty());
    pool.give_back("a:443", std::move(lent));
    EXPECT_EQ(pool.lend("a:443")->name, "a2");
    pool.closed();
    EXPECT_EQ(pool.open(), 1u);
}

TEST_F(ConnectionPool, NeverHoldsMoreThanItsCapacityOpen) {
    pool.give_back("a:443", open("a"));
    auto b = open("b");  // two open: the capacity
    EXPECT_TRUE(closed.empty());
    // A third one needs room: the idle one goes.
    auto c = open("c");
    EXPECT_EQ(closed, std::vector<std::string>{"a"});
    EXPECT_EQ(pool.open(), 2u);
    pool.give_back("b:443", std::move(b));
    pool.give_back("c:443", std::move(c));
    EXPECT_EQ(pool.open(), 2u);
    // Room is made from the longest idle.
    auto d = open("d");
    EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pool.lend("c:443")->name, "c");
}

}  // namespace
}  // namespace tessary::install
