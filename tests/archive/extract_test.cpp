/*
 * Packs small source trees with the fixture's 7z helpers, unpacks them through extract_archive and
 * compares the result with what went in. A parameterized suite repeats the round trip for a range
 * of coders, once with the default source and once with a decoding_source whose budget of 0 forces
 * streaming. The other tests fix the rules around it: which entries are skipped, replaced or
 * refused, what the error text says, and which files are already on disk when an entry stops the
 * unpack.
 */
#include "archive/extract.hpp"

#include <gtest/gtest.h>

#include <random>

#include "sevenz/archive_reader.hpp"
#include "sevenz/entry_source.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// Compressible, text-like bytes so every coder has real work to do.
std::string text_like(std::size_t size, unsigned seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "{\"k\":1}", "\t0x7f ", "end.\r\n"};
    // A fixed seed gives the same bytes on every run, as the standard fixes this generator's
    // output; taking % 7 directly avoids a distribution, whose results differ between libraries.
    // The 7 is the number of words and must follow the table.
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) out += words[random() % 7];
    out.resize(size);
    return out;
}

// A small x86-looking blob, so the branch converters change bytes.
std::string call_heavy(std::size_t size) {
    std::string out;
    // Each round adds 9 bytes: 0xE8, the four bytes of i and four fixed ones. A size of 150000
    // takes 16667 rounds, 150003 bytes, and the last 3 are cut off. The counter changes the
    // operand each time, so a conversion that goes wrong for some values shows in the comparison.
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        out += '\xE8';
        out.append(reinterpret_cast<const char*>(&i), 4);
        out += "\x55\x48\x89\xE5";
    }
    out.resize(size);
    return out;
}

// Empty files have no packed data in a 7z archive, so they and the empty directory take a path
// apart from the decoder. The sizes add up to 520001 bytes.
void make_source_tree(const fs::path& root) {
    write_file(root / "readme.txt", text_like(70000, 1));
    write_file(root / "empty.txt", "");
    write_file(root / "bin/tool.exe", call_heavy(150000));
    write_file(root / "bin/empty.dll", "");
    write_file(root / "lib/deep/nested/path/data.bin", text_like(300000, 2));
    write_file(root / "lib/deep/sibling.txt", "x");
    fs::create_directories(root / "share/empty-dir");
}

struct method_case {
    const char* label;
    std::vector<std::string> switches;
};

// The source tree packed with the case's coders.
class extract_methods : public ::testing::TestWithParam<method_case> {
protected:
    void SetUp() override {
        make_source_tree(source);
        ASSERT_TRUE(make_7z(archive, source, GetParam().switches)) << GetParam().label;
    }

    // dir must stay ahead of the three paths below: they are initialized from it, in declaration
    // order.
    scratch_dir dir;
    fs::path source = dir.path() / "src";
    fs::path archive = dir.path() / "a.7z";
    fs::path out = dir.path() / "out";
};

TEST_P(extract_methods, unpacks_byte_identical_to_the_source) {
    // Progress may repeat a value but not go back, has to end at the total, and the total has to
    // equal what unpacked_size reports for the archive.
    std::uint64_t last_done = 0, last_total = 0;
    const status unpacked = extract_archive(archive, out, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, last_done);
        last_done = done;
        last_total = total;
    });
    ASSERT_TRUE(unpacked.ok()) << GetParam().label << ": " << unpacked.error();
    EXPECT_EQ(snapshot_tree(out), snapshot_tree(source)) << GetParam().label;
    EXPECT_EQ(last_done, last_total);
    EXPECT_EQ(last_total, unpacked_size(archive).value());
}

// No block fits a budget of 0: each is streamed through temporaries, except
// PPMd ones, which are decoded whole as before. No temporary stays behind.
TEST_P(extract_methods, streamed_blocks_unpack_byte_identical_to_the_source) {
    std::uint64_t last_done = 0;
    decoding_source streamed({}, 0);
    const status unpacked = extract_archive(
        archive, out, [&](std::uint64_t done, std::uint64_t) { last_done = done; }, streamed);
    ASSERT_TRUE(unpacked.ok()) << GetParam().label << ": " << unpacked.error();
    EXPECT_EQ(snapshot_tree(out), snapshot_tree(source)) << GetParam().label;
    EXPECT_EQ(last_done, unpacked_size(archive).value());
}

// Solid on lets files share a block, off gives each its own. The last case changes how the header
// is stored, not which coder packs the data. The 12 rows run through both tests above, 24 in all.
// Labels become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    coders, extract_methods,
    ::testing::Values(method_case{"lzma_solid", {"-m0=LZMA", "-ms=on"}},
                      method_case{"lzma_non_solid", {"-m0=LZMA", "-ms=off"}},
                      method_case{"lzma2_solid", {"-m0=LZMA2", "-ms=on"}},
                      method_case{"lzma2_non_solid", {"-m0=LZMA2", "-ms=off"}},
                      method_case{"lzma2_small_solid_blocks", {"-m0=LZMA2", "-ms=100k"}},
                      method_case{"bcj_lzma2", {"-m0=BCJ", "-m1=LZMA2", "-ms=on"}},
                      method_case{"bcj2", {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2",
                                           "-mb0s2:3", "-ms=on"}},
                      method_case{"ppmd", {"-m0=PPMd", "-ms=on"}},
                      method_case{"ppmd_non_solid", {"-m0=PPMd", "-ms=off"}},
                      method_case{"delta_lzma", {"-m0=Delta:4", "-m1=LZMA", "-ms=on"}},
                      method_case{"copy", {"-m0=Copy"}},
                      method_case{"header_compressed_off", {"-m0=LZMA2", "-mhc=off"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(extract_archive, solid_block_of_several_mebibytes_unpacks_whole) {
    // Large blocks are decoded into their own mapping rather than the heap.
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    for (int i = 0; i < 3; ++i) write_file(source / ("part" + std::to_string(i) + ".txt"), text_like(2500000, 10 + i));
    const fs::path archive = dir.path() / "big.7z";
    ASSERT_TRUE(make_7z(archive, source, {"-m0=LZMA2", "-mx=1", "-ms=on"}));
    const fs::path out = dir.path() / "out";
    const status unpacked = extract_archive(archive, out, {});
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(snapshot_tree(out), snapshot_tree(source));
}

// A block over the budget goes through the decoder's window and a few
// buffers, not whole: 8 MiB through well under 3 MiB, with a 1 MiB dictionary.
TEST(extract_archive, a_block_over_the_budget_streams_through_bounded_memory) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    for (int i = 0; i < 4; ++i) write_file(source / ("part" + std::to_string(i) + ".txt"), text_like(2 << 20, 20 + i));
    const fs::path archive = dir.path() / "big.7z";
    ASSERT_TRUE(make_7z(archive, source, {"-m0=LZMA2", "-mx=1", "-md=1m", "-ms=on"}));
    const fs::path out = dir.path() / "out";
    // The budget is 1 MiB, while the four files of 2 MiB form a solid block of 8 MiB, so the block
    // cannot be decoded whole.
    decoding_source streamed({}, 1 << 20);
    const status unpacked = extract_archive(archive, out, {}, streamed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(snapshot_tree(out), snapshot_tree(source));
    // The lower bound guards the measurement: the window for a 1 MiB dictionary alone takes that
    // much, so a peak near 0 would mean that the block was not streamed.
    EXPECT_GT(streamed.peak_stream_memory(), std::size_t{1} << 20);
    EXPECT_LT(streamed.peak_stream_memory(), std::size_t{3} << 20);
}

// Temporaries of a streamed block stay within the file system's name limit,
// and entries named like temporaries are files like any other.
TEST(extract_archive, streamed_entries_with_long_or_temporary_like_names_unpack) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    // 250 bytes leave 5 below the usual 255-byte limit, so a temporary name that added more than
    // that to the entry's name would be refused by the file system.
    write_file(source / std::string(250, 'n'), text_like(5000, 30));
    // If a temporary for a.txt were called .tmp.a.txt, it would clash with this entry; each must
    // come out with its own contents.
    write_file(source / ".tmp.a.txt", text_like(5000, 31));
    write_file(source / "a.txt", text_like(5000, 32));
    const fs::path archive = dir.path() / "a.7z";
    ASSERT_TRUE(make_7z(archive, source, {"-m0=LZMA2", "-ms=on"}));
    const fs::path out = dir.path() / "out";
    decoding_source streamed({}, 0);
    const status unpacked = extract_archive(archive, out, {}, streamed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(snapshot_tree(out), snapshot_tree(source));
}

TEST(extract_archive, skips_top_level_metadata_and_reports_every_file) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    write_file(source / "meta-info.json", "{}");
    write_file(source / "meta-files.txt", "bin/a.exe\n");
    write_file(source / "bin/a.exe", "abc");
    // The same prefix as the two files above, but one level down: this one must be unpacked, while
    // those at the top are dropped.
    write_file(source / "sub/meta-x", "kept");
    fs::create_directories(source / "dironly");
    const fs::path archive = dir.path() / "p.7z";
    ASSERT_TRUE(make_7z(archive, source));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const fs::path out = dir.path() / "out";
    const status r = extract_archive(archive, out, [&](auto done, auto total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(r.ok()) << r.error();

    EXPECT_FALSE(fs::exists(out / "meta-info.json"));
    EXPECT_FALSE(fs::exists(out / "meta-files.txt"));
    EXPECT_EQ(read_file(out / "bin/a.exe"), "abc");
    EXPECT_EQ(read_file(out / "sub/meta-x"), "kept");
    EXPECT_TRUE(fs::is_directory(out / "dironly"));

    ASSERT_EQ(calls.size(), 4u);  // one per file entry, none for the three directories
    // Skipped metadata still counts: 2 and 10 bytes for the two meta files, 3 for a.exe and 4 for
    // meta-x, 19 in all. Each skipped file also gets its progress call.
    const std::uint64_t total = 2 + 10 + 3 + 4;
    for (const auto& [done, t] : calls) EXPECT_EQ(t, total);
    EXPECT_EQ(calls.back().first, total);
}

TEST(extract_archive, overwrites_existing_files_and_accepts_existing_directories) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "p.7z";
    write_file(dir.path() / "src/d/f.txt", "new");
    write_file(dir.path() / "src/e.txt", "");
    ASSERT_TRUE(make_7z(archive, dir.path() / "src"));
    const fs::path out = dir.path() / "out";
    // Both old files are longer than the new ones, so a write without truncation would leave a
    // tail behind. For e.txt there is no data to write at all, yet the old contents must still go.
    write_file(out / "d/f.txt", "old contents that are longer");
    write_file(out / "e.txt", "not empty");
    const status r = extract_archive(archive, out, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(out / "d/f.txt"), "new");
    EXPECT_EQ(read_file(out / "e.txt"), "");
}

TEST(extract_archive, a_failing_file_call_stops_at_that_entry_and_names_it) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "p.7z";
    ASSERT_TRUE(make_7z_from_files(archive, {{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}}));
    const std::pair<file_operation, const char*> cases[] = {
        {file_operation::create, "cannot create output file: "},
        {file_operation::write, "write failed: "},
        {file_operation::close, "write failed: "},
    };
    for (const auto& [operation, message] : cases) {
        SCOPED_TRACE(message);
        const fs::path out = dir.path() / "out";
        fs::remove_all(out);
        // The 2 picks the second call of the kind. Each entry is a single byte, so that call
        // belongs to b.txt; a.txt is complete by then and c.txt has not been started. A close can
        // report a write error that came late, hence the same message for both.
        testing::injected_fault fault(operation, 2);
        const status r = extract_archive(archive, out, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), message + path_text(out / "b.txt"));
        EXPECT_EQ(read_file(out / "a.txt"), "1");
        EXPECT_FALSE(fs::exists(out / "c.txt"));
    }
}

TEST(extract_archive, backslash_separates_components) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "p.7z";
    ASSERT_TRUE(make_7z_from_files(archive, {{"dir\\file.txt", "via backslash"}}));
    const status r = extract_archive(archive, dir.path() / "out", {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(dir.path() / "out/dir/file.txt"), "via backslash");
}

TEST(extract_archive, non_ascii_name_stops_after_earlier_files) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "p.7z";
    // -ms=off gives each file its own block. The name is refused when its turn comes, not in a
    // check ahead of unpacking, so a.txt stays on disk.
    ASSERT_TRUE(make_7z_from_files(archive, {{"a.txt", "1"}, {"caf\xC3\xA9.txt", "2"}}, {"-ms=off"}));
    const fs::path out = dir.path() / "out";
    const status r = extract_archive(archive, out, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "unsupported non-ascii path in archive");
    EXPECT_EQ(read_file(out / "a.txt"), "1");
}

TEST(extract_archive, refuses_entries_that_leave_the_destination) {
    scratch_dir dir;
    // The tool keeps such names only for inputs given that way with full-path mode.
    const fs::path work = dir.path() / "a/b/c";
    write_file(dir.path() / "a/b/x.txt", "up one");
    write_file(dir.path() / "a/y.txt", "up two");
    write_file(work / "ok.txt", "fine");
    struct {
        const char* input;
        const char* stored;
    } cases[] = {
        {"../x.txt", "../x.txt"},
        {"sub/../../../y.txt", "sub/../../../y.txt"},
    };
    fs::create_directories(work / "sub");
    const fs::path abs_input = dir.path() / "a/abs.txt";
    write_file(abs_input, "absolute");

    auto check = [&](const std::string& input, const std::string& stored, const fs::path& must_not_exist) {
        const fs::path archive = dir.path() / "bad.7z";
        ASSERT_TRUE(make_7z(archive, work, {"-spf", "-ms=off"}, {"ok.txt", input})) << input;
        // Removed after packing, so that the later existence check speaks about the unpack alone.
        // For the absolute path this is the input file itself.
        fs::remove(must_not_exist);
        const fs::path out = work / "out";
        const status r = extract_archive(archive, out, {});
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_NE(r.error().find(stored), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(must_not_exist)) << must_not_exist;
        fs::remove_all(out);
    };
    // Packing and unpacking resolve names from different directories: "../x.txt" is a/b/x.txt seen
    // from work, but would land at work/x.txt seen from work/out. Likewise "sub/../../../y.txt"
    // would land in a/b.
    check(cases[0].input, cases[0].stored, work / "x.txt");
    check(cases[1].input, cases[1].stored, work.parent_path() / "y.txt");
    check(abs_input.string(), abs_input.string(), abs_input);
    // On this platform the backslashes are part of one file name; unpacking splits on them.
    write_file(work / "a\\..\\..\\b.txt", "climbs");
    // Split at the backslashes, the name goes into a, then up twice and so out of work/out, to
    // work/b.txt.
    check("a\\..\\..\\b.txt", "a\\..\\..\\b.txt", work / "b.txt");
}

// Links already in the tree never carry writes elsewhere: one on the way
// fails the unpack, one at the leaf is replaced by the new file.
TEST(extract_archive, never_writes_through_links_in_the_tree) {
    scratch_dir dir;
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "victim.txt", "keep");
    const fs::path out = dir.path() / "out";
    fs::create_directories(out / "bin");
    fs::create_directory_symlink(outside, out / "lib");
    fs::create_symlink(outside / "victim.txt", out / "bin/a.txt");

    const fs::path leaf = dir.path() / "leaf.7z";
    ASSERT_TRUE(make_7z_from_files(leaf, {{"bin/a.txt", "new"}}));
    const status replaced = extract_archive(leaf, out, {});
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    // A write that followed the link would keep it in place and overwrite victim.txt.
    EXPECT_FALSE(fs::is_symlink(out / "bin/a.txt"));
    EXPECT_EQ(read_file(out / "bin/a.txt"), "new");
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");

    // The link is the direct parent in one case and higher up in the other, where unpacking would
    // also have to create sub behind it. Both errors name the link itself, not the entry.
    for (const fixture7z::file_list& files : {fixture7z::file_list{{"lib/x.dll", "x"}},
                                              fixture7z::file_list{{"lib/sub/x.dll", "x"}}}) {
        SCOPED_TRACE(files.front().first);
        const fs::path archive = dir.path() / "through.7z";
        ASSERT_TRUE(make_7z_from_files(archive, files));
        const status r = extract_archive(archive, out, {});
        EXPECT_EQ(r.error(), "refusing to unpack through a link in the tree: " + path_text(out / "lib"));
        EXPECT_EQ(snapshot_tree(outside), (std::map<std::string, std::string>{{"victim.txt", "keep"}}));
    }
}

TEST(extract_archive, refuses_entries_that_name_the_trees_bookkeeping) {
    scratch_dir dir;
    const fs::path out = dir.path() / "out";
    write_file(out / "installed.list", "a.7z\n");
    // Covers single files as well as the packages and installed.files directories, where a name
    // beneath them is enough to be refused.
    for (const char* name : {"installed.list", "index.7z", "index.7z.sig", ".lock", "packages/x.7z",
                             "installed.files/a.7z.txt"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir.path() / "p.7z";
        fs::remove(archive);
        ASSERT_TRUE(make_7z_from_files(archive, {{"ok.txt", "1"}, {name, "hostile"}}, {"-ms=off"}));
        const status r = extract_archive(archive, out, {});
        EXPECT_EQ(r.error(), std::string("refusing entry that names the tree's bookkeeping: ") + name);
    }
    // ok.txt comes first and is unpacked in each round, so after six rounds the tree holds it and
    // the untouched installed.list, with nothing from a refused entry.
    EXPECT_EQ(snapshot_tree(out), (std::map<std::string, std::string>{{"installed.list", "a.7z\n"}, {"ok.txt", "1"}}));
}

TEST(extract_archive, missing_archive_is_named) {
    scratch_dir dir;
    // The failure comes back as a status with the path in its text, not as an exception.
    const status r = extract_archive(dir.path() / "none.7z", dir.path() / "out", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot open archive: " + (dir.path() / "none.7z").string());
}

}  // namespace
}  // namespace tessary::install
