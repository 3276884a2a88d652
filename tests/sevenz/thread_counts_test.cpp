// The number of threads decides how fast an archive unpacks, never what it
// leaves: the same files, kept lists, outcome and order of archives done at
// one thread and at many, decoded ahead or streamed by the writer, for every
// chain of coders an archive may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/unpack_engine.hpp"
#include "sevenz/decode_ahead.hpp"
#include "sevenz/open_archive.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::numbered_lines;
using testing::random_bytes;

// Calls and jumps amid a few random bytes and much repetition: every branch
// converter finds something to change, and it still packs and decodes fast.
std::string machine_code(std::size_t size, unsigned seed) {
    const std::string noise = random_bytes(size / 4, seed);
    std::string out;
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        out += i % 3 == 0 ? '\xE8' : '\xE9';
        out.append(reinterpret_cast<const char*>(&i), 4);
        out.append(noise, (i * 3) % (noise.size() - 3), 3);
        out += "\x55\x48\x89\xE5";
    }
    out.resize(size);
    return out;
}

// Over 4 MiB: an LZMA2 stream of this size is cut into parts at 1 MiB resets.
constexpr std::size_t in_parts = 9 << 19;
// For coders that never decode in parts and take long anyway.
constexpr std::size_t smaller = in_parts / 4;

// With "-ms=e" each kind of file is a block of its own: two of `large`
// bytes each, two small ones, and the meta files' own.
void make_payload(const fs::path& root, std::size_t large) {
    write_file(root / "meta-files.txt", "a.log\nbin/tool.exe\nbin/b.bin\nc.dat\nsub/d.txt\nempty.log\n");
    write_file(root / "meta-info.json", "{}");
    write_file(root / "a.log", numbered_lines(large, 1));
    write_file(root / "bin/tool.exe", machine_code(large, 2));
    write_file(root / "bin/b.bin", random_bytes(std::min<std::size_t>(300000, large / 16), 3));
    write_file(root / "c.dat", numbered_lines(700000, 4));
    write_file(root / "sub/d.txt", "d\n");
    write_file(root / "empty.log", "");
}

// Threads this process runs (one directory each).
std::size_t live_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Whether the process is down to `count` threads: a thread just joined may
// still be listed for a moment.
bool threads_back_to(std::size_t count) {
    for (int i = 0; i < 2000 && live_threads() > count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return live_threads() <= count;
}

struct limits_case {
    unsigned threads;
    std::uint64_t budget;
};
constexpr std::uint64_t roomy = std::uint64_t{256} << 20;
// Every block over it: the writer streams them through temporaries.
constexpr std::uint64_t tight = std::uint64_t{1} << 20;
// Budgets just under what "p.7z" decodes to: all of it (the writer gets
// it and holds its blocks whole, several decoding at once), and its largest
// block (the writer streams that one, decoded on a thread of its own a few
// pieces ahead of the writing).
constexpr std::uint64_t under_the_archive = 0;
constexpr std::uint64_t under_its_largest_block = 1;
const limits_case reference_limits{1, roomy};
const limits_case other_limits[] = {{1, tight}, {2, roomy}, {2, tight}, {6, roomy},
                                    {6, tight}, {6, under_the_archive}, {6, under_its_largest_block}};

std::string label_of(const std::string& label, const limits_case& l) {
    const char* how = l.budget == tight                ? " streamed"
                      : l.budget == roomy              ? " ahead"
                      : l.budget == under_the_archive ? " whole by the writer"
                                                       : " streamed ahead of the writer";
    return label + " threads=" + std::to_string(l.threads) + how;
}

std::uint64_t budget_for(const limits_case& l, const fs::path& archive) {
    if (l.budget != under_the_archive && l.budget != under_its_largest_block) return l.budget;
    archive_reader reader;
    EXPECT_TRUE(reader.open_file(archive).ok());
    EXPECT_TRUE(reader.open_archive().ok());
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    for (UInt32 folder = 0; folder < reader.database().db.NumFolders; ++folder) {
        const std::uint64_t size = SzAr_GetFolderUnpackSize(&reader.database().db, folder);
        total += size;
        largest = std::max(largest, size);
    }
    return (l.budget == under_the_archive ? total : largest) - 1;
}

// What an unpack leaves: its outcome, the tree with its kept lists, and the
// archives reported done, in order.
struct unpacked {
    unpack_outcome outcome;
    std::map<std::string, std::string> tree;
    std::vector<std::string> items_done;
};

// The archives of `packages` unpacked into a fresh tree at `tree`, which
// gets `in_the_way` as a directory first; every thread it started is gone
// when it returns.
unpacked unpack_in(const fs::path& packages, const fs::path& tree, const std::vector<std::string>& archives,
                   const limits_case& l, const std::string& in_the_way = {}) {
    fs::create_directories(package_cache_path(tree));
    fs::copy(packages, package_cache_path(tree), fs::copy_options::recursive);
    if (!in_the_way.empty()) fs::create_directories(tree / in_the_way);
    // ThreadSanitizer starts a thread of its own with the first one made.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    const std::size_t threads_before = live_threads();
    testing::recording_observer progress;
    unpacked r;
    r.outcome = unpack_archives(tree, archives, progress, unpack_limits{l.threads, budget_for(l, packages / "p.7z")});
    EXPECT_TRUE(threads_back_to(threads_before)) << tree << ": " << live_threads() << " threads, "
                                                 << threads_before << " before";
    EXPECT_FALSE(progress.running()) << tree;
    // Messages name paths in the tree; compare them without it.
    for (std::size_t at; (at = r.outcome.error.find(tree.string())) != std::string::npos;)
        r.outcome.error.replace(at, tree.string().size(), "<tree>");
    fs::remove_all(package_cache_path(tree));
    r.tree = snapshot_tree(tree);
    for (const testing::progress_record& call : progress.calls)
        if (call.call == testing::progress_call::item_done) r.items_done.push_back(call.item);
    fs::remove_all(tree);
    return r;
}

std::vector<std::string> names_in(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : tree) names.push_back(name);
    return names;
}

void expect_same(const unpacked& got, const unpacked& want, const std::string& label) {
    EXPECT_EQ(got.outcome.completed, want.outcome.completed) << label;
    EXPECT_EQ(got.outcome.error, want.outcome.error) << label;
    EXPECT_EQ(got.items_done, want.items_done) << label;
    EXPECT_EQ(names_in(got.tree), names_in(want.tree)) << label;
    for (const auto& [name, bytes] : got.tree) {
        const auto other = want.tree.find(name);
        if (other != want.tree.end()) {
            EXPECT_TRUE(other->second == bytes) << label << ": " << name << " differs";
        }
    }
}

std::uint32_t block_count(const fs::path& archive) {
    archive_reader reader;
    EXPECT_TRUE(reader.open_file(archive).ok());
    EXPECT_TRUE(reader.open_archive().ok());
    return reader.database().db.NumFolders;
}

struct chain_case {
    std::string label;
    std::vector<std::string> switches;
    std::size_t large = in_parts;  // make_payload's
};

// Packs the payload with each case's switches as "p.7z", between two small
// archives (the last overwrites a file of it), and unpacks the three at
// every thread count and budget: all give what one thread decoding ahead
// gives, and that is the payload.
void expect_same_at_every_thread_count(const std::vector<chain_case>& cases) {
    scratch_dir dir;
    for (const chain_case& c : cases) {
        const fs::path source = dir.path() / ("src" + std::to_string(c.large));
        if (!fs::exists(source)) make_payload(source, c.large);
        const std::map<std::string, std::string> payload = snapshot_tree(source);
        const fs::path packages = dir.path() / c.label / "packages";
        ASSERT_TRUE(make_7z(packages / "p.7z", source, c.switches)) << c.label;
        const bool by_type = std::find(c.switches.begin(), c.switches.end(), "-ms=e") != c.switches.end();
        EXPECT_GE(block_count(packages / "p.7z"), by_type ? 4u : 1u) << c.label;
        ASSERT_TRUE(make_7z_from_files(packages / "first.7z", {{"first/one.txt", "one"}}));
        ASSERT_TRUE(make_7z_from_files(packages / "last.7z", {{"c.dat", "written last"}}));
        const std::vector<std::string> archives = {"first.7z", "p.7z", "last.7z"};

        const unpacked reference =
            unpack_in(packages, dir.path() / c.label / "reference", archives, reference_limits);
        ASSERT_TRUE(reference.outcome.ok()) << c.label << ": " << reference.outcome.error;
        EXPECT_EQ(reference.items_done, archives) << c.label;
        for (const auto& [name, bytes] : payload) {
            if (name.starts_with("meta-")) {
                EXPECT_EQ(reference.tree.count(name), 0u) << c.label << ": " << name;
            } else if (name != "c.dat") {
                EXPECT_TRUE(reference.tree.count(name) != 0 && reference.tree.at(name) == bytes)
                    << c.label << ": " << name;
            }
        }
        EXPECT_EQ(reference.tree.at("c.dat"), "written last") << c.label;
        EXPECT_EQ(reference.tree.count(std::string(file_lists_name) + "/p.7z.txt"), 1u) << c.label;

        for (const limits_case& l : other_limits) {
            const std::string label = label_of(c.label, l);
            expect_same(unpack_in(packages, dir.path() / c.label / "run", archives, l), reference, label);
        }
    }
}

// The switches of a BCJ2 block over the three coders given.
std::vector<std::string> bcj2_over(const std::string& main, const std::string& call, const std::string& jump) {
    return {"-m0=BCJ2", "-m1=" + main, "-m2=" + call, "-m3=" + jump, "-mb0:1", "-mb0s1:2", "-mb0s2:3", "-mx=1"};
}

std::vector<std::string> with(std::vector<std::string> switches, std::initializer_list<const char*> more) {
    switches.insert(switches.end(), more.begin(), more.end());
    return switches;
}

// "-mf=off" keeps 7zz from putting a filter of its own choosing before
// the coder; "-mmt=1" from cutting an LZMA2 stream at resets.
TEST(thread_counts, every_coder_unpacks_the_same_with_and_without_resets_in_one_block_and_several) {
    expect_same_at_every_thread_count({
        {"copy_blocks", {"-m0=Copy", "-mf=off", "-ms=e"}},
        {"lzma_one_block", {"-m0=LZMA", "-mx=1", "-mf=off", "-ms=on"}},
        {"lzma_blocks", {"-m0=LZMA", "-mx=1", "-mf=off", "-ms=e"}},
        {"lzma2_one_block", {"-m0=LZMA2", "-mx=1", "-mmt=1", "-mf=off", "-ms=on"}},
        {"lzma2_one_block_resets", {"-m0=LZMA2:c=1m", "-mx=1", "-mf=off", "-ms=on"}},
        {"lzma2_blocks", {"-m0=LZMA2", "-mx=1", "-mmt=1", "-mf=off", "-ms=e"}},
        {"lzma2_blocks_resets", {"-m0=LZMA2:c=1m", "-mx=1", "-mf=off", "-ms=e"}},
        {"ppmd_blocks", {"-m0=PPMd", "-mx=1", "-mf=off", "-ms=e"}, smaller},
    });
}

// A filter after a stream decoded in parts carries its state across the
// parts' seams.
TEST(thread_counts, every_filter_unpacks_the_same_with_and_without_resets) {
    std::vector<chain_case> cases;
    for (const char* filter : {"BCJ", "ARM", "ARMT", "ARM64", "PPC", "IA64", "SPARC", "RISCV", "Delta:4"}) {
        const std::string name(filter);
        cases.push_back({name.substr(0, name.find(':')) + "_lzma2_blocks_resets",
                         {"-m0=" + name, "-m1=LZMA2:c=1m", "-mx=1", "-ms=e"}});
    }
    cases.push_back({"BCJ_lzma2_one_block", {"-m0=BCJ", "-m1=LZMA2", "-mx=1", "-mmt=1", "-ms=on"}});
    cases.push_back({"BCJ_lzma_blocks", {"-m0=BCJ", "-m1=LZMA", "-mx=1", "-ms=e"}});
    cases.push_back({"Delta_ppmd_blocks", {"-m0=Delta:2", "-m1=PPMd", "-mx=1", "-ms=e"}, smaller});
    expect_same_at_every_thread_count(cases);
}

TEST(thread_counts, bcj2_over_every_coder_unpacks_the_same) {
    expect_same_at_every_thread_count({
        {"bcj2_copy_blocks", with(bcj2_over("Copy", "Copy", "Copy"), {"-ms=e"})},
        {"bcj2_lzma_blocks", with(bcj2_over("LZMA", "LZMA", "LZMA"), {"-ms=e"})},
        {"bcj2_lzma2_one_block", with(bcj2_over("LZMA2", "LZMA", "LZMA"), {"-mmt=1", "-ms=on"})},
        {"bcj2_lzma2_blocks", with(bcj2_over("LZMA2", "LZMA", "LZMA"), {"-mmt=1", "-ms=e"})},
        {"bcj2_lzma2_blocks_resets", with(bcj2_over("LZMA2:c=1m", "LZMA2", "LZMA"), {"-ms=e"})},
        {"bcj2_ppmd_blocks", with(bcj2_over("PPMd", "PPMd", "LZMA"), {"-ms=e"}), smaller},
    });
}

// Blocks the budget cannot hold whole: the writer streams them, a few
// pieces decoded ahead of its writing on a thread of their own.
TEST(thread_counts, blocks_over_the_budget_unpack_the_same_streamed_ahead_of_the_writer) {
    expect_same_at_every_thread_count({
        {"lzma2_large_blocks", {"-m0=LZMA2", "-mx=1", "-mmt=1", "-mf=off", "-ms=e"}, 3 * in_parts},
        {"bcj2_large_blocks", with(bcj2_over("LZMA2", "LZMA", "LZMA"), {"-mmt=1", "-ms=e"}), 3 * in_parts},
        {"BCJ_lzma2_large_blocks_resets", {"-m0=BCJ", "-m1=LZMA2:c=1m", "-mx=1", "-ms=e"}, 3 * in_parts},
    });
}

// The archive with packed stream `stream` of the block holding `entry`
// damaged in its middle.
void damage(const fs::path& archive, const std::string& entry, std::uint32_t stream) {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
        archive_reader reader;
        ASSERT_TRUE(reader.open_file(archive).ok());
        ASSERT_TRUE(reader.open_archive().ok());
        const CSzArEx& db = reader.database();
        const auto index = reader.find_entry(entry);
        ASSERT_TRUE(index.has_value()) << entry;
        const UInt32 folder = db.FileToFolder[*index];
        const UInt32 first = db.db.FoStartPackStreamIndex[folder];
        ASSERT_LT(first + stream, db.db.FoStartPackStreamIndex[folder + 1]) << entry;
        from = db.dataPos + db.db.PackPositions[first + stream];
        to = db.dataPos + db.db.PackPositions[first + stream + 1];
    }
    std::string bytes = read_file(archive);
    const std::uint64_t at = from + (to - from) / 2;
    for (std::uint64_t k = at; k < std::min(at + 16, to); ++k) bytes[k] = static_cast<char>(~bytes[k]);
    write_file(archive, bytes);
}

struct failure_case {
    std::string label;
    std::vector<std::string> switches;
    std::string entry;           // whose block fails
    std::uint32_t stream = 0;    // the packed stream of it damaged
    bool in_the_way = false;     // no damage: a directory stands where the entry goes
    std::size_t large = in_parts;
};

// A block that fails, by damage or because one of its files cannot be
// written, stops the run where one thread stops it, with the same files
// written before it, while the blocks after it and the archive after that
// may be decoding on other threads: they are all stopped by the time the
// run returns.
TEST(thread_counts, a_failing_block_or_part_stops_the_run_as_on_one_thread) {
    const auto lzma2_resets_blocks = std::vector<std::string>{"-m0=LZMA2:c=1m", "-mx=1", "-mf=off", "-ms=e"};
    const std::vector<failure_case> cases = {
        {"copy_block", {"-m0=Copy", "-mf=off", "-ms=e"}, "bin/tool.exe"},
        {"lzma_later_block", {"-m0=LZMA", "-mx=1", "-mf=off", "-ms=e"}, "c.dat"},
        {"lzma2_middle_part", lzma2_resets_blocks, "a.log"},
        {"lzma2_middle_part_of_one_block", {"-m0=LZMA2:c=1m", "-mx=1", "-mf=off", "-ms=on"}, "a.log"},
        {"lzma2_no_resets_later_block", {"-m0=LZMA2", "-mx=1", "-mmt=1", "-mf=off", "-ms=e"}, "bin/tool.exe"},
        {"bcj2_main_stream", with(bcj2_over("LZMA2:c=1m", "LZMA", "LZMA"), {"-ms=e"}), "bin/tool.exe", 0},
        {"bcj2_side_stream", with(bcj2_over("LZMA2:c=1m", "LZMA", "LZMA"), {"-ms=e"}), "bin/tool.exe", 1},
        {"ppmd_block", {"-m0=PPMd", "-mx=1", "-mf=off", "-ms=e"}, "bin/tool.exe", 0, false, smaller},
        {"bcj2_large_block", with(bcj2_over("LZMA2", "LZMA", "LZMA"), {"-mmt=1", "-ms=e"}), "bin/tool.exe", 0, false,
         3 * in_parts},
        {"file_in_the_way_in_a_block_in_parts", lzma2_resets_blocks, "bin/tool.exe", 0, true},
    };
    scratch_dir dir;
    for (const failure_case& c : cases) {
        const fs::path source = dir.path() / ("src" + std::to_string(c.large));
        if (!fs::exists(source)) make_payload(source, c.large);
        const fs::path packages = dir.path() / c.label / "packages";
        ASSERT_TRUE(make_7z_from_files(packages / "first.7z", {{"first/one.txt", "one"}}));
        ASSERT_TRUE(make_7z(packages / "p.7z", source, c.switches)) << c.label;
        if (!c.in_the_way) damage(packages / "p.7z", c.entry, c.stream);
        // Large, and cut into parts: decoding ahead when the run stops.
        ASSERT_TRUE(make_7z(packages / "after.7z", source, lzma2_resets_blocks)) << c.label;
        const std::vector<std::string> archives = {"first.7z", "p.7z", "after.7z"};
        const std::string in_the_way = c.in_the_way ? c.entry : std::string();

        const unpacked reference =
            unpack_in(packages, dir.path() / c.label / "reference", archives, reference_limits, in_the_way);
        EXPECT_FALSE(reference.outcome.ok()) << c.label;
        EXPECT_EQ(reference.outcome.completed, 1u) << c.label << ": " << reference.outcome.error;
        EXPECT_EQ(reference.tree.count("first/one.txt"), 1u) << c.label;
        for (const limits_case& l : other_limits) {
            expect_same(unpack_in(packages, dir.path() / c.label / "run", archives, l, in_the_way), reference,
                        label_of(c.label, l));
        }
    }
}

}  // namespace
}  // namespace tessary::install
