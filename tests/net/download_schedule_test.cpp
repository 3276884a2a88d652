#include "net/download_schedule.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessary::install {
namespace {

// Every item next() gives now, in order.
std::vector<std::size_t> start_all(download_schedule& schedule) {
    std::vector<std::size_t> started;
    while (const std::optional<std::size_t> item = schedule.next()) started.push_back(*item);
    return started;
}

using items = std::vector<std::size_t>;

TEST(DownloadSchedule, SmallItemsRunAsManyAtOnceAsThereAreConnections) {
    download_schedule schedule(std::vector<std::uint64_t>(10, 1000), 4, 100000);
    EXPECT_EQ(start_all(schedule), (items{0, 1, 2, 3}));
    schedule.ended(2);
    EXPECT_EQ(start_all(schedule), (items{4}));
    // No connection means one.
    download_schedule single(std::vector<std::uint64_t>(3, 1000), 0, 100000);
    EXPECT_EQ(start_all(single), (items{0}));
}

// A large item runs alone until its last window's worth is coming; then the
// next starts beside it, and the one after waits for the window again.
TEST(DownloadSchedule, ALargeItemWaitsWhileTheWindowIsFull) {
    download_schedule schedule({400, 400, 400, 10, 10}, 6, 100);
    EXPECT_EQ(start_all(schedule), (items{0}));
    schedule.progressed(0, 299, 400);
    EXPECT_EQ(start_all(schedule), items{});
    schedule.progressed(0, 300, 400);
    EXPECT_EQ(start_all(schedule), (items{1}));
    EXPECT_EQ(schedule.to_come(), 500u);
    schedule.ended(0);
    EXPECT_EQ(start_all(schedule), items{});
    schedule.progressed(1, 350, 400);
    // The small ones follow as the window allows.
    EXPECT_EQ(start_all(schedule), (items{2}));
    schedule.progressed(2, 395, 400);
    schedule.ended(1);
    EXPECT_EQ(start_all(schedule), (items{3, 4}));
    EXPECT_EQ(schedule.running(), 3u);
}

// However large, one item always runs; one that ended (body in or failed)
// gives its bytes back.
TEST(DownloadSchedule, OneItemAlwaysRuns) {
    download_schedule schedule({5000, 5000}, 2, 100);
    EXPECT_EQ(start_all(schedule), (items{0}));
    schedule.progressed(0, 10, 5000);
    schedule.ended(0);
    EXPECT_EQ(schedule.to_come(), 0u);
    EXPECT_EQ(start_all(schedule), (items{1}));
}

// A resumed download counts only the rest; a retry that starts over counts
// the whole again.
TEST(DownloadSchedule, ProgressCountsWhatIsLeftAsItChanges) {
    download_schedule schedule({400, 400}, 2, 100);
    EXPECT_EQ(start_all(schedule), (items{0}));
    schedule.progressed(0, 350, 400);
    EXPECT_EQ(schedule.to_come(), 50u);
    schedule.progressed(0, 0, 400);
    EXPECT_EQ(schedule.to_come(), 400u);
    EXPECT_EQ(start_all(schedule), items{});
}

// Without a size an item counts what its answer announces, nothing before.
TEST(DownloadSchedule, AnItemWithoutASizeCountsItsAnnouncedLength) {
    download_schedule schedule({0, 0, 0}, 3, 100);
    EXPECT_EQ(start_all(schedule), (items{0, 1, 2}));
    schedule.progressed(0, 10, 1000);
    EXPECT_EQ(schedule.to_come(), 990u);
    schedule.progressed(1, 10, 0);
    EXPECT_EQ(schedule.to_come(), 990u);
    schedule.ended(0);
    EXPECT_EQ(schedule.to_come(), 0u);
}

}  // namespace
}  // namespace tessary::install
