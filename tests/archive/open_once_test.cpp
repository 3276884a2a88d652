// Each archive of a run is opened once: weighing, decoding ahead, keeping
// its file list and writing it share one reader, whatever path it takes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sevenz/archive_arrivals.hpp"
#include "sevenz/open_archive.hpp"
#include "sevenz/opened_archives.hpp"
#include "archive/unpack_engine.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::numbered_lines;
using testing::random_bytes;

TEST(open_once, every_archive_of_a_run_is_opened_once) {
    scratch_dir dir;
    const fs::path tree = dir.path() / "shared";
    const fs::path packages = package_cache_path(tree);
    // One decoded ahead, one over the budget (the writer streams it), one
    // that is refused, each with a file list to keep.
    ASSERT_TRUE(make_7z_from_files(packages / "small.7z", {{"meta-files.txt", "a.txt\n"}, {"a.txt", "a"}}));
    ASSERT_TRUE(make_7z_from_files(packages / "big.7z",
                                   {{"meta-files.txt", "big.bin\n"}, {"big.bin", random_bytes(3 << 20, 1)}},
                                   {"-mx=1"}));
    ASSERT_TRUE(make_7z_from_files(packages / "deflate.7z", {{"meta-files.txt", "d.txt\n"}, {"d.txt", "d"}},
                                   {"-m0=Deflate"}));
    // As an install runs it: the fetch tells each archive's arrival on a
    // thread of its own (here the last first), decoding ahead starts on
    // arrival, and weighing once all are in.
    const auto arriving = [&](std::vector<std::string> archives, unsigned threads) {
        const std::size_t count = archives.size();
        archive_arrivals arrivals(count);
        unpack_pipeline pipeline(tree, std::move(archives), arrivals, {threads, 1 << 20});
        std::jthread fetch([&] {
            for (std::size_t i = count; i-- > 0;) arrivals.arrived(i);
            arrivals.close();
        });
        testing::recording_observer progress;
        return pipeline.write(progress);
    };
    for (const unsigned threads : {1u, 2u}) {
        for (const bool cached : {true, false}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, " << (cached ? "cached" : "arriving"));
            fs::remove_all(tree / "big.bin");
            testing::recording_observer progress;
            const std::size_t before = archive_opens_so_far();
            const unpack_outcome done =
                cached ? unpack_archives(tree, {"small.7z", "big.7z"}, progress, {threads, 1 << 20})
                       : arriving({"small.7z", "big.7z"}, threads);
            ASSERT_TRUE(done.ok()) << done.error;
            EXPECT_EQ(read_file(tree / "big.bin"), random_bytes(3 << 20, 1));
            EXPECT_EQ(archive_opens_so_far() - before, 2u);

            const std::size_t again = archive_opens_so_far();
            const unpack_outcome refused = cached ? unpack_archives(tree, {"deflate.7z"}, progress, {threads, 1 << 20})
                                                  : arriving({"deflate.7z"}, threads);
            EXPECT_EQ(refused.error, "unsupported compression method Deflate in " + path_text(packages / "deflate.7z"));
            EXPECT_EQ(archive_opens_so_far() - again, 1u);
        }
    }
}

TEST(open_once, readers_left_waiting_stay_within_the_allowance) {
    scratch_dir dir;
    ASSERT_TRUE(make_7z_from_files(dir.path() / "a.7z", {{"a.txt", numbered_lines(1000, 1)}}));
    ASSERT_TRUE(make_7z_from_files(dir.path() / "b.7z", {{"b.txt", numbered_lines(2000, 2)}}));
    archive_reader probe;
    ASSERT_TRUE(probe.open_file(dir.path() / "a.7z").ok());
    ASSERT_TRUE(probe.open_archive().ok());

    // Room for one reader: the first weighed stays open, the second is
    // closed and opened again when it is taken.
    opened_archives opened(probe.open_memory() + 100);
    const std::size_t before = archive_opens_so_far();
    EXPECT_EQ(opened.unpacked_size(dir.path() / "a.7z").value(), 1000u);
    EXPECT_EQ(opened.unpacked_size(dir.path() / "b.7z").value(), 2000u);
    EXPECT_EQ(opened.unpacked_size(dir.path() / "a.7z").value(), 1000u);
    EXPECT_EQ(archive_opens_so_far() - before, 2u);
    EXPECT_TRUE(opened.take(dir.path() / "a.7z").ok());
    EXPECT_EQ(archive_opens_so_far() - before, 2u);
    EXPECT_TRUE(opened.take(dir.path() / "b.7z").ok());
    EXPECT_EQ(archive_opens_so_far() - before, 3u);

    // An archive that cannot be opened is not tried again.
    write_file(dir.path() / "bad.7z", "not an archive");
    const std::string first = opened.unpacked_size(dir.path() / "bad.7z").error();
    EXPECT_EQ(opened.take(dir.path() / "bad.7z").error(), first);
    EXPECT_EQ(archive_opens_so_far() - before, 4u);
}

}  // namespace
}  // namespace tessary::install
