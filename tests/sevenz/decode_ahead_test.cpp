#include "sevenz/decode_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sevenz/archive_arrivals.hpp"
#include "archive/extract.hpp"
#include "archive/package_meta.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::numbered_lines;
using testing::random_bytes;

// Blocks decoded ahead give the same tree as decoding in place, for every
// coder chain and block layout the decoder knows.
TEST(decoded_archive, unpacks_like_decoding_in_place) {
    const std::vector<std::vector<std::string>> methods = {
        {"-m0=LZMA2", "-ms=on"},
        {"-m0=LZMA2", "-ms=40k"},
        {"-m0=LZMA", "-ms=off"},
        {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3", "-ms=on"},
        {"-m0=PPMd"},
        {"-m0=Delta:4", "-m1=LZMA"},
        {"-m0=Copy"}};
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    write_file(source / "a.txt", numbered_lines(90000, 1));
    write_file(source / "empty.txt", "");
    write_file(source / "bin/b.bin", random_bytes(50000, 2));
    write_file(source / "bin/c.txt", numbered_lines(30000, 3));
    fs::create_directories(source / "share/empty-dir");
    for (const auto& switches : methods) {
        const std::string label = switches.front() + " " + switches.back();
        const fs::path archive = dir.path() / "a.7z";
        ASSERT_TRUE(make_7z(archive, source, switches)) << label;
        auto decoded = decoded_archive::open(archive);
        ASSERT_TRUE(decoded) << decoded.error();
        std::uint64_t last = 0;
        ASSERT_TRUE((*decoded)->decode([&](std::uint64_t done) {
            EXPECT_GE(done, last) << label;
            last = done;
            return true;
        }));
        EXPECT_LE(last, (*decoded)->decoded_size()) << label;
        const fs::path out = dir.path() / "out";
        fs::remove_all(out);
        const status unpacked = extract_archive(archive, out, {}, **decoded);
        ASSERT_TRUE(unpacked.ok()) << label << ": " << unpacked.error();
        EXPECT_EQ(snapshot_tree(out), snapshot_tree(source)) << label;
    }
}

TEST(decoded_archive, a_corrupt_block_fails_with_the_code_decoding_in_place_gives) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "a.7z";
    ASSERT_TRUE(make_7z_from_files(archive, {{"f.txt", numbered_lines(40000, 4)}}));
    std::string bytes = read_file(archive);
    for (std::size_t i = 40; i < 60; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    write_file(archive, bytes);

    const status in_place = extract_archive(archive, dir.path() / "in-place", {});
    ASSERT_FALSE(in_place.ok());
    auto decoded = decoded_archive::open(archive);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE((*decoded)->decode([](std::uint64_t) { return true; }));
    const status ahead = extract_archive(archive, dir.path() / "ahead", {}, **decoded);
    EXPECT_EQ(ahead.error(), in_place.error());
    EXPECT_FALSE(fs::exists(dir.path() / "ahead/f.txt"));
}

// Running out of memory while a block decodes fails the archive as a decode
// error does, rather than unwinding through the decoder.
TEST(decoded_archive, an_exception_while_decoding_fails_the_block) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "a.7z";
    ASSERT_TRUE(make_7z_from_files(archive, {{"f.txt", numbered_lines(40000, 4)}}));
    auto decoded = decoded_archive::open(archive);
    ASSERT_TRUE(decoded) << decoded.error();
    (*decoded)->decode([](std::uint64_t) -> bool { throw std::bad_alloc(); });
    const status unpacked = extract_archive(archive, dir.path() / "out", {}, **decoded);
    EXPECT_EQ(unpacked.error(), "SzArEx_Extract failed, code=2");
    EXPECT_FALSE(fs::exists(dir.path() / "out/f.txt"));
}

// Workers run ahead only as far as the budget lets them; an archive whose
// blocks alone exceed it is handed back for the writer to decode.
TEST(decode_ahead, holds_no_more_than_the_budget_and_leaves_larger_archives_to_the_writer) {
    scratch_dir dir;
    const std::vector<std::size_t> sizes = {40000, 30000, 50000, 250000, 40000, 60000};
    const std::uint64_t budget = 100000;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(dir.path() / ("a" + std::to_string(i) + ".7z"));
        ASSERT_TRUE(make_7z_from_files(files.back(), {{"f.bin", random_bytes(sizes[i], 10 + i)}}, {"-mx=1"}));
    }
    files.emplace_back();  // nothing to decode: left to the writer too
    for (const unsigned threads : {1u, 3u}) {
        decode_ahead ahead(files, threads, budget);
        archive_reader unused;
        for (std::size_t i = 0; i < files.size(); ++i) {
            decoded_archive* decoded = ahead.take(i, {});
            if (i == 3 || i == sizes.size()) {
                EXPECT_EQ(decoded, nullptr) << i;
            } else {
                ASSERT_NE(decoded, nullptr) << i;
                const auto bytes = decoded->entry_bytes(unused, 0);
                ASSERT_TRUE(bytes) << bytes.error();
                EXPECT_EQ(std::string(bytes->begin(), bytes->end()), random_bytes(sizes[i], 10 + i)) << i;
            }
            ahead.release(i);
        }
        EXPECT_LE(ahead.peak_held(), budget) << threads;
        EXPECT_GE(ahead.peak_held(), 60000u) << threads;
    }
}

// A block cut into parts that is larger than streaming it takes is left to
// the writer, well within the budget as it is: streamed on the spare
// threads, it passes through a few parts' buffers, not a buffer of its size.
TEST(decode_ahead, leaves_a_block_larger_than_its_streaming_memory_to_the_writer) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "big.7z";
    const std::string big = numbered_lines(std::size_t{50} << 20, 7);
    ASSERT_TRUE(make_7z_from_files(archive, {{"big.txt", big}, {"small.txt", "small\n"}},
                                   {"-m0=LZMA2:c=1m", "-mx=1"}));
    decode_ahead ahead({archive}, 2, std::uint64_t{256} << 20);
    EXPECT_EQ(ahead.take(0, {}), nullptr);
    decoding_source writer({}, std::uint64_t{256} << 20, &ahead.spare_threads());
    ASSERT_TRUE(extract_archive(archive, dir.path() / "out", {}, writer).ok());
    ahead.release(0);
    EXPECT_TRUE(read_file(dir.path() / "out/big.txt") == big);
    EXPECT_EQ(read_file(dir.path() / "out/small.txt"), "small\n");
    EXPECT_NE(ahead.spare_threads().lent(), 0u);
    EXPECT_GT(writer.peak_stream_memory(), 0u);
    EXPECT_LT(writer.peak_stream_memory(), std::size_t{8} << 20);

    // With the file list in that block, which the writer reads first, it is
    // decoded ahead once instead of whole for the list and again streamed.
    const fs::path listed = dir.path() / "listed.7z";
    ASSERT_TRUE(make_7z_from_files(listed, {{"big.txt", big}, {"meta-files.txt", "big.txt\n"}},
                                   {"-m0=LZMA2:c=1m", "-mx=1"}));
    decode_ahead keeps({listed}, 2, std::uint64_t{256} << 20, nullptr, nullptr, std::string(meta_files_name));
    EXPECT_NE(keeps.take(0, {}), nullptr);
    keeps.release(0);
}

// A worker whose archive is still downloading lends its thread, so the
// archive that is in decodes on every core meanwhile.
TEST(decode_ahead, a_worker_waiting_for_its_archive_lends_its_thread) {
    scratch_dir dir;
    std::vector<fs::path> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back(dir.path() / ("a" + std::to_string(i) + ".7z"));
        ASSERT_TRUE(make_7z_from_files(files.back(), {{"f.txt", numbered_lines(6 << 20, i)}},
                                       {"-m0=LZMA2:c=1m", "-mx=1"}));
    }
    archive_arrivals arrivals(files.size());
    decode_ahead ahead(files, 2, std::uint64_t{256} << 20, &arrivals);
    decode_threads& spare = ahead.spare_threads();
    // Both workers wait for their archives: both threads become spare.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const unsigned got = spare.take(2);
        spare.give(got);
        if (got == 2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the waiting workers kept their threads";
        std::this_thread::yield();
    }
    const unsigned long long before = spare.lent();
    arrivals.arrived(0);
    decoded_archive* first = ahead.take(0, {});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(extract_archive(files[0], dir.path() / "out", {}, *first).ok());
    ahead.release(0);
    // Its worker took its own thread back, and a part went to the other's.
    EXPECT_GE(spare.lent() - before, 2u);
    arrivals.arrived(1);
    EXPECT_NE(ahead.take(1, {}), nullptr);
    ahead.release(1);
}

TEST(decode_ahead, stops_workers_waiting_for_budget_when_the_writer_gives_up) {
    scratch_dir dir;
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir.path() / ("a" + std::to_string(i) + ".7z"));
        ASSERT_TRUE(make_7z_from_files(files.back(), {{"f.bin", random_bytes(30000, i)}}, {"-mx=1"}));
    }
    decode_ahead ahead(files, 4, 40000);
    ASSERT_NE(ahead.take(0, {}), nullptr);
    // Leaving now, with archive 0 never released, must not hang.
}

}  // namespace
}  // namespace tessary::install
