#include "archive/unpack_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sevenz/counted_allocator.hpp"
#include "sevenz/lzma2_parts.hpp"
#include "sevenz/open_archive.hpp"
#include "tests/support/raw_7z.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::numbered_lines;
using testing::random_bytes;

// A tree with a package cache, and an observer that keeps every report.
struct unpack_fixture {
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    fs::path packages = package_cache_path(tree);
    testing::recording_observer progress;

    unpack_fixture() { fs::create_directories(packages); }
    void cache(const std::string& archive, const file_list& files) {
        ASSERT_TRUE(make_7z_from_files(packages / archive, files));
    }
    unpack_outcome unpack(const std::vector<std::string>& archives) {
        return unpack_archives(tree, archives, progress);
    }
    // The overall figure shown never runs past the grand total.
    void expect_figures_within_total() const {
        for (const testing::progress_record& r : progress.calls) {
            EXPECT_LE(r.bytes_done, r.bytes_total) << r.item;
            EXPECT_LE(r.item_done, r.item_total) << r.item;
        }
    }
};

TEST(unpack_engine, empty_list_succeeds_without_drawing) {
    unpack_fixture f;
    const unpack_outcome outcome = f.unpack({});
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.completed, 0u);
    EXPECT_TRUE(f.progress.calls.empty());
}

TEST(unpack_engine, unpacks_in_order_keeping_top_level_meta_files_inside) {
    unpack_fixture f;
    f.cache("old.7z", {{"bin/tool.exe", "old tool"}, {"share/only-old.txt", "stays"}});
    f.cache("new.7z", {{"meta-info.json", "{}"},
                       {"meta-files.txt", "bin/tool.exe\n"},
                       {"bin/tool.exe", "new tool!"},
                       {"sub/meta-x", "nested meta is payload"}});
    const unpack_outcome outcome = f.unpack({"old.7z", "new.7z"});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.completed, 2u);

    EXPECT_EQ(read_file(f.tree / "bin/tool.exe"), "new tool!");
    EXPECT_EQ(read_file(f.tree / "share/only-old.txt"), "stays");
    EXPECT_EQ(read_file(f.tree / "sub/meta-x"), "nested meta is payload");
    EXPECT_FALSE(fs::exists(f.tree / "meta-info.json"));
    EXPECT_FALSE(fs::exists(f.tree / "meta-files.txt"));

    // Weights are the unpacked sizes, meta files included, known up front.
    const std::uint64_t old_weight = 8 + 5;
    const std::uint64_t new_weight = 2 + 13 + 9 + 22;
    EXPECT_EQ(archive_weight(f.tree, "old.7z"), old_weight);
    EXPECT_EQ(archive_weight(f.tree, "new.7z"), new_weight);
    ASSERT_FALSE(f.progress.calls.empty());
    EXPECT_EQ(f.progress.calls.front().bytes_total, old_weight + new_weight);
    EXPECT_EQ(f.progress.calls.front().items_total, 2u);
    const testing::progress_record& last = f.progress.calls.back();
    EXPECT_EQ(last.items_done, 2u);
    EXPECT_EQ(last.bytes_done, old_weight + new_weight);
    EXPECT_EQ(last.item, "new.7z");
    EXPECT_FALSE(f.progress.running());
    f.expect_figures_within_total();
}

TEST(unpack_engine, stops_at_a_missing_archive_and_reports_how_far_it_got) {
    unpack_fixture f;
    f.cache("a.7z", {{"a.txt", "a"}});
    f.cache("c.7z", {{"c.txt", "c"}});
    const unpack_outcome outcome = f.unpack({"a.7z", "b.7z", "c.7z"});
    EXPECT_EQ(outcome.error, "missing archive: b.7z");
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_TRUE(fs::exists(f.tree / "a.txt"));
    EXPECT_FALSE(fs::exists(f.tree / "c.txt"));
    EXPECT_FALSE(f.progress.running()) << "the batch is finished before the error is shown";
    EXPECT_EQ(f.progress.calls.back().items_done, 1u);
    f.expect_figures_within_total();
}

TEST(unpack_engine, weightless_archives_still_count_as_items) {
    unpack_fixture f;
    f.cache("meta-only.7z", {{"meta-info.json", ""}});
    EXPECT_EQ(archive_weight(f.tree, "meta-only.7z"), 0u);
    EXPECT_EQ(archive_weight(f.tree, "absent.7z"), 0u);
    EXPECT_EQ(archive_weight(f.tree, "../escape.7z"), 0u);
    write_file(f.packages / "broken.7z", "twelve bytes");
    EXPECT_EQ(archive_weight(f.tree, "broken.7z"), 12u) << "an unreadable header weighs its file size";

    const unpack_outcome outcome = f.unpack({"meta-only.7z"});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    ASSERT_FALSE(f.progress.calls.empty());
    EXPECT_EQ(f.progress.calls.back().items_done, 1u);
    EXPECT_EQ(f.progress.calls.back().bytes_total, 0u);
    EXPECT_EQ(f.progress.calls.back().items_total, 1u);

    // An unreadable archive still gets its turn and fails with the reader's message.
    f.progress.calls.clear();
    const unpack_outcome broken = f.unpack({"meta-only.7z", "broken.7z"});
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(broken.completed, 1u);
    f.expect_figures_within_total();
}

// What an unpack leaves behind: its outcome, the tree, and the archives
// reported done in order.
struct unpack_result {
    unpack_outcome outcome;
    std::map<std::string, std::string> tree;
    std::vector<std::string> items_done;
};

unpack_result unpack_copy(const fs::path& packages, const fs::path& tree, const std::vector<std::string>& archives,
                          const unpack_limits& limits) {
    fs::create_directories(package_cache_path(tree));
    fs::copy(packages, package_cache_path(tree), fs::copy_options::recursive);
    // Something in the way of one file of "p2.7z", for failures at writing.
    fs::create_directories(tree / "own/blocked-2.txt");
    testing::recording_observer progress;
    unpack_result r;
    r.outcome = unpack_archives(tree, archives, progress, limits);
    // Messages name paths in the tree; compare them without it.
    if (const std::size_t at = r.outcome.error.find(tree.string()); at != std::string::npos)
        r.outcome.error.replace(at, tree.string().size(), "<tree>");
    fs::remove_all(package_cache_path(tree));
    r.tree = snapshot_tree(tree);
    for (const testing::progress_record& call : progress.calls)
        if (call.call == testing::progress_call::item_done) r.items_done.push_back(call.item);
    EXPECT_FALSE(progress.running());
    return r;
}

struct failure_case {
    const char* label;
    std::size_t failing;  // position in the list; past its end: none fails
    bool at_writing;      // otherwise at decoding
};

// Archives decoded ahead on several threads are written in list order, and a
// failure stops at the same archive with the same tree as unpacking them one
// after the other by the writer alone (which, with a budget of 0, streams
// every block through temporaries).
TEST(unpack_engine, parallel_decoding_writes_and_stops_as_in_place_decoding_does) {
    const failure_case cases[] = {{"none", 99, false},        {"start_decode", 0, false}, {"middle_decode", 2, false},
                                  {"end_decode", 4, false},   {"middle_write", 2, true}};
    scratch_dir dir;
    for (const failure_case& c : cases) {
        const fs::path packages = dir.path() / c.label / "packages";
        std::vector<std::string> archives;
        for (std::size_t i = 0; i < 5; ++i) {
            const std::string name = "p" + std::to_string(i) + ".7z";
            archives.push_back(name);
            // Every archive writes "shared.bin": the last one written wins.
            const std::string mine = c.at_writing && i == c.failing ? "own/blocked-2.txt" : "own/p" + std::to_string(i);
            ASSERT_TRUE(make_7z_from_files(packages / name,
                                           {{"shared.bin", random_bytes(20000 + i, static_cast<unsigned>(i))},
                                            {mine, random_bytes(30000, 100 + static_cast<unsigned>(i))}},
                                           {"-mx=1"}));
            if (!c.at_writing && i == c.failing) {
                std::string bytes = read_file(packages / name);
                for (std::size_t k = 40; k < 80; ++k) bytes[k] = static_cast<char>(~bytes[k]);
                write_file(packages / name, bytes);
            }
        }
        const unpack_result reference =
            unpack_copy(packages, dir.path() / c.label / "reference", archives, unpack_limits{1, 0});
        const std::size_t expect_completed = std::min<std::size_t>(c.failing, archives.size());
        EXPECT_EQ(reference.outcome.completed, expect_completed) << c.label;
        EXPECT_EQ(reference.outcome.ok(), c.failing >= archives.size()) << c.label << ": " << reference.outcome.error;
        for (std::size_t i = 0; i < archives.size(); ++i)
            EXPECT_EQ(reference.tree.count("own/p" + std::to_string(i)), i < c.failing ? 1u : 0u) << c.label << i;
        if (expect_completed > 0 && !c.at_writing) {
            EXPECT_EQ(reference.tree.at("shared.bin"), random_bytes(20000 + expect_completed - 1,
                                                                    static_cast<unsigned>(expect_completed - 1)))
                << c.label;
        }

        for (const unsigned threads : {1u, 2u, 5u}) {
            const std::string run = std::string(c.label) + " threads=" + std::to_string(threads);
            const unpack_result parallel = unpack_copy(packages, dir.path() / c.label / std::to_string(threads),
                                                       archives, unpack_limits{threads, 1 << 20});
            EXPECT_EQ(parallel.outcome.completed, reference.outcome.completed) << run;
            EXPECT_EQ(parallel.outcome.error, reference.outcome.error) << run;
            EXPECT_EQ(parallel.tree, reference.tree) << run;
            EXPECT_EQ(parallel.items_done, reference.items_done) << run;
        }
    }
}

// Where the parts of the largest block's LZMA2 stream lie in `archive`, as
// file offsets of their packed bytes.
std::vector<std::uint64_t> part_offsets(const fs::path& archive) {
    archive_reader reader;
    EXPECT_TRUE(reader.open_file(archive).ok());
    EXPECT_TRUE(reader.open_archive().ok());
    const CSzArEx& db = reader.database();
    UInt32 largest = 0;
    for (UInt32 f = 1; f < db.db.NumFolders; ++f)
        if (SzAr_GetFolderUnpackSize(&db.db, f) > SzAr_GetFolderUnpackSize(&db.db, largest)) largest = f;
    const CSzAr& ar = db.db;
    const std::uint64_t at = db.dataPos + ar.PackPositions[ar.FoStartPackStreamIndex[largest]];
    const std::string bytes = read_file(archive);
    const auto parts = split_lzma2(
        [&](std::uint64_t offset, Byte* out, std::size_t size) {
            if (at + offset + size > bytes.size()) return false;
            std::memcpy(out, bytes.data() + at + offset, size);
            return true;
        },
        ar.PackPositions[ar.FoStartPackStreamIndex[largest] + 1] - ar.PackPositions[ar.FoStartPackStreamIndex[largest]],
        SzAr_GetFolderUnpackSize(&db.db, largest), 16 << 20);
    std::vector<std::uint64_t> offsets;
    for (const lzma2_part& part : parts) offsets.push_back(at + part.packed_at + part.packed_size / 2);
    return offsets;
}

// A block cut into parts is written while its later parts still decode, and
// it lands whole or not at all: with a damaged part, early or last, or a
// file that cannot be written, the outcome, the records' reports and the tree
// are those of decoding the block on one thread and writing it afterwards.
TEST(unpack_engine, a_block_written_as_its_parts_decode_lands_as_one_decoded_whole_does) {
    struct part_case {
        const char* label;
        int damaged;  // the part damaged, -1 the last; 0: none
        bool blocked;  // a directory stands where its last file goes
    };
    const part_case cases[] = {
        {"none", 0, false}, {"second_part", 1, false}, {"last_part", -1, false}, {"blocked_file", 0, true}};
    scratch_dir dir;
    for (const part_case& c : cases) {
        const bool fails = c.damaged != 0 || c.blocked;
        const fs::path packages = dir.path() / c.label / "packages";
        ASSERT_TRUE(make_7z_from_files(packages / "p0.7z", {{"own/p0", "first"}}));
        // Parts of 1 MiB: the stream is cut into five.
        ASSERT_TRUE(make_7z_from_files(
            packages / "big.7z",
            {{"meta-files.txt", "big/a.txt\nbig/b.bin\nbig/c.txt\nown/blocked-2.txt\n"},
             {"big/a.txt", numbered_lines(3 << 20, 1)},
             {"big/b.bin", random_bytes(300000, 2)},
             {c.blocked ? "own/blocked-2.txt" : "big/c.txt", numbered_lines(1200000, 3)}},
            {"-m0=LZMA2:c=1m", "-mx=1"}));
        ASSERT_TRUE(make_7z_from_files(packages / "p2.7z", {{"own/p2", "last"}}));
        const std::vector<std::uint64_t> parts = part_offsets(packages / "big.7z");
        ASSERT_GE(parts.size(), 4u) << c.label;
        if (c.damaged != 0) {
            std::string bytes = read_file(packages / "big.7z");
            const std::uint64_t at = c.damaged < 0 ? parts.back() : parts[static_cast<std::size_t>(c.damaged)];
            for (std::uint64_t k = at; k < at + 16; ++k) bytes[k] = static_cast<char>(~bytes[k]);
            write_file(packages / "big.7z", bytes);
        }
        const std::vector<std::string> archives = {"p0.7z", "big.7z", "p2.7z"};
        const unpack_result one =
            unpack_copy(packages, dir.path() / c.label / "one", archives, unpack_limits{1, std::uint64_t{1} << 30});
        EXPECT_EQ(one.outcome.ok(), !fails) << c.label << ": " << one.outcome.error;
        EXPECT_EQ(one.outcome.completed, fails ? 1u : 3u) << c.label;
        // Four threads for three archives: one is spare from the start for the parts.
        const unpack_result parts_run =
            unpack_copy(packages, dir.path() / c.label / "parts", archives, unpack_limits{4, std::uint64_t{1} << 30});
        EXPECT_EQ(parts_run.outcome.completed, one.outcome.completed) << c.label;
        EXPECT_EQ(parts_run.outcome.error, one.outcome.error) << c.label;
        EXPECT_EQ(parts_run.tree, one.tree) << c.label;
        EXPECT_EQ(parts_run.items_done, one.items_done) << c.label;
        for (const auto& [name, bytes] : parts_run.tree)
            EXPECT_EQ(fs::path(name).filename().string().rfind(".tmp.", 0), std::string::npos) << c.label << name;
    }
}

// Files under `root` named as temporaries are.
std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".tmp.")) found.push_back(entry.path().string());
    return found;
}

// A block over a 1 MiB budget is streamed by the writer into temporaries and
// renamed into place; archives around it are decoded ahead as usual.
TEST(unpack_engine, a_block_over_the_budget_is_streamed_into_place) {
    unpack_fixture f;
    const file_list big = {{"big/a.txt", numbered_lines(3 << 20, 1)},
                           {"big/b.bin", random_bytes(1 << 20, 2)},
                           {"big/c.txt", numbered_lines(2 << 20, 3)}};
    ASSERT_TRUE(make_7z_from_files(f.packages / "big.7z", big, {"-mx=1", "-ms=on"}));
    f.cache("before.7z", {{"before.txt", "1"}});
    f.cache("after.7z", {{"after.txt", "2"}});
    const unpack_outcome outcome =
        unpack_archives(f.tree, {"before.7z", "big.7z", "after.7z"}, f.progress, unpack_limits{2, 1 << 20});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    for (const auto& [name, bytes] : big) EXPECT_EQ(read_file(f.tree / name), bytes) << name;
    EXPECT_EQ(read_file(f.tree / "before.txt"), "1");
    EXPECT_EQ(read_file(f.tree / "after.txt"), "2");
    EXPECT_TRUE(temporaries_under(f.tree).empty());
}

// Two archives that each fit alone: the first over the budget, so the
// writer streams it through the 16 MiB dictionary its LZMA2 stream
// declares, the second within it, decoded ahead whole. Together they stay
// within the one budget at any thread count, as the decoders' own
// allocators count it (before, the dictionary and the block were held at once).
TEST(unpack_engine, a_streamed_archive_and_one_decoded_ahead_share_one_budget) {
    unpack_fixture f;
    const std::uint64_t budget = std::uint64_t{24} << 20;
    const std::string streamed = random_bytes(std::size_t{26} << 20, 1);
    const std::string ahead = random_bytes(std::size_t{18} << 20, 2);
    const auto cache_lzma2 = [&](const std::string& archive, const std::string& name, const std::string& bytes,
                                 unsigned char dictionary_prop) {
        testing::raw7z::archive a;
        // One reset at its start: a stream that cannot be cut.
        a.blocks.push_back(testing::raw7z::lzma2_block({bytes}, dictionary_prop));
        a.entries.push_back({name});
        write_file(f.packages / archive, testing::raw7z::write(a));
    };
    cache_lzma2("streamed.7z", "streamed.bin", streamed, 24);  // 16 MiB
    cache_lzma2("ahead.7z", "ahead.bin", ahead, 16);
    for (const unsigned threads : {1u, 2u, 8u}) {
        decoder_memory::reset_peak();
        const std::uint64_t before = decoder_memory::live();
        const unpack_outcome outcome =
            unpack_archives(f.tree, {"streamed.7z", "ahead.7z"}, f.progress, unpack_limits{threads, budget});
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        EXPECT_TRUE(read_file(f.tree / "streamed.bin") == streamed) << threads;
        EXPECT_TRUE(read_file(f.tree / "ahead.bin") == ahead) << threads;
        const std::uint64_t peak = decoder_memory::peak() - before;
        EXPECT_LE(peak, budget) << threads << " threads";
        EXPECT_GE(peak, std::uint64_t{18} << 20) << threads << " threads";
        EXPECT_EQ(decoder_memory::live(), before) << threads << " threads";
    }
}

// A streamed block that fails its check fails as decoding it whole does, and
// leaves none of its bytes behind: nothing at its entries' paths and no
// temporaries. Archives before it stay written, those after it are not.
TEST(unpack_engine, a_streamed_block_failing_its_check_leaves_none_of_its_files) {
    unpack_fixture f;
    // Incompressible entries are stored as they are, so a changed byte in the
    // last one passes the decoder and only its CRC catches it.
    ASSERT_TRUE(make_7z_from_files(f.packages / "big.7z",
                                   {{"big/a.bin", random_bytes(1 << 20, 1)},
                                    {"big/b.bin", random_bytes(1 << 20, 2)},
                                    {"big/c.bin", random_bytes(1 << 20, 3)}},
                                   {"-mx=1", "-ms=on"}));
    std::string bytes = read_file(f.packages / "big.7z");
    bytes[(5 << 20) / 2] = static_cast<char>(~bytes[(5 << 20) / 2]);
    write_file(f.packages / "big.7z", bytes);
    f.cache("before.7z", {{"before.txt", "1"}});
    f.cache("after.7z", {{"after.txt", "2"}});

    const status whole = extract_archive(f.packages / "big.7z", f.dir.path() / "whole", {});
    ASSERT_FALSE(whole.ok());
    const unpack_outcome outcome =
        unpack_archives(f.tree, {"before.7z", "big.7z", "after.7z"}, f.progress, unpack_limits{2, 1 << 20});
    EXPECT_EQ(outcome.error, whole.error());
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_TRUE(fs::exists(f.tree / "before.txt"));
    for (const char* name : {"big/a.bin", "big/b.bin", "big/c.bin", "after.txt"})
        EXPECT_FALSE(fs::exists(f.tree / name)) << name;
    EXPECT_TRUE(temporaries_under(f.tree).empty());
}

// One archive holding a single block: its figure moves while the block is
// decoded, before its only file is written. The block is over the budget, so
// the writer streams it itself and the figures do not hang on how a worker
// thread is scheduled (decoded ahead, the block may be done before the writer
// asks for it, and then there is nothing to show meanwhile).
TEST(unpack_engine, progress_moves_while_a_large_block_is_decoded) {
    unpack_fixture f;
    const std::string payload = random_bytes(3 << 20, 7);
    ASSERT_TRUE(make_7z_from_files(f.packages / "big.7z", {{"big.bin", payload}}, {"-mx=1"}));
    const unpack_outcome outcome = unpack_archives(f.tree, {"big.7z"}, f.progress, unpack_limits{2, 0});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(read_file(f.tree / "big.bin"), payload);

    std::vector<std::uint64_t> partial;
    std::uint64_t last = 0;
    for (const testing::progress_record& r : f.progress.calls) {
        if (r.call != testing::progress_call::progressed) continue;
        EXPECT_GE(r.item_done, last);
        last = r.item_done;
        if (r.item_done > 0 && r.item_done < payload.size()) partial.push_back(r.item_done);
    }
    EXPECT_GE(partial.size(), 2u);
    EXPECT_EQ(last, payload.size());
    f.expect_figures_within_total();
}

// Waits for a file the writer makes; the bound only guards against a hang.
bool appears(const fs::path& file) {
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(file);
}

TEST(unpack_engine, archives_arriving_out_of_order_are_written_in_order_and_reported_once_all_are_in) {
    unpack_fixture f;
    f.cache("a.7z", {{"same.txt", "a"}, {"a.txt", "a"}});
    f.cache("b.7z", {{"same.txt", "b"}, {"b.txt", "b"}});
    f.cache("c.7z", {{"same.txt", "c"}, {"c.txt", "c"}});
    archive_arrivals arrivals(3);
    unpack_pipeline pipeline(f.tree, {"a.7z", "b.7z", "c.7z"}, arrivals, unpack_limits{2, 1 << 20});
    unpack_outcome outcome;
    std::atomic<std::size_t> written{0};  // told in order, each as it is in place
    std::thread writer([&] {
        outcome = pipeline.write(f.progress, [&](std::size_t index) {
            if (written == index) ++written;
        });
    });

    arrivals.arrived(2);
    arrivals.arrived(1);
    EXPECT_FALSE(fs::exists(f.tree / "b.txt")) << "nothing is written before the first archive";
    arrivals.arrived(0);
    // Everything is written, and told, while the arrivals are still open.
    EXPECT_TRUE(appears(f.tree / "c.txt"));
    for (int i = 0; i < 1000 && written < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(written, 3u);
    arrivals.close();
    writer.join();

    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(outcome.completed, 3u);
    EXPECT_EQ(read_file(f.tree / "same.txt"), "c");
    ASSERT_FALSE(f.progress.calls.empty());
    EXPECT_EQ(f.progress.calls.front().call, testing::progress_call::started);
    std::vector<std::string> done;
    for (const testing::progress_record& r : f.progress.calls) {
        if (r.call == testing::progress_call::item_done) done.push_back(r.item);
    }
    EXPECT_EQ(done, (std::vector<std::string>{"a.7z", "b.7z", "c.7z"}));
    EXPECT_EQ(f.progress.calls.back().bytes_done, f.progress.calls.back().bytes_total);
    EXPECT_FALSE(f.progress.running());
    f.expect_figures_within_total();
}

TEST(unpack_engine, an_archive_that_never_arrives_stops_the_writer_there_without_a_batch) {
    unpack_fixture f;
    f.cache("a.7z", {{"a.txt", "a"}});
    f.cache("c.7z", {{"c.txt", "c"}});
    archive_arrivals arrivals(3);
    unpack_pipeline pipeline(f.tree, {"a.7z", "b.7z", "c.7z"}, arrivals, unpack_limits{2, 1 << 20});
    arrivals.arrived(0);
    arrivals.arrived(2);
    arrivals.close();
    const unpack_outcome outcome = pipeline.write(f.progress);
    EXPECT_EQ(outcome.error, "missing archive: b.7z");
    EXPECT_TRUE(outcome.never_arrived);
    EXPECT_EQ(outcome.completed, 1u);
    EXPECT_TRUE(fs::exists(f.tree / "a.txt"));
    EXPECT_FALSE(fs::exists(f.tree / "c.txt"));
    EXPECT_TRUE(f.progress.calls.empty());
}

}  // namespace
}  // namespace tessary::install
