// Archives that ask more of the machine than allowed, or that the decoder
// cannot unpack, are refused when opened, by a message naming the archive.
#include <gtest/gtest.h>

#include "sevenz/archive_reader.hpp"
#include "sevenz/decoded_archive.hpp"
#include "sevenz/entry_source.hpp"
#include "archive/extract.hpp"
#include "sevenz/open_archive.hpp"
#include "common/path_text.hpp"
#include "tests/support/memory_ceiling.hpp"
#include "tests/support/raw_7z.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
namespace raw = testing::raw7z;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// What opening the archive file with these limits says; "" when it opens.
std::string open_error(const fs::path& archive, const archive_limits& limits = {}) {
    archive_reader reader(limits);
    if (status s = reader.open_file(archive); !s) return s.error();
    const status opened = reader.open_archive();
    return opened.ok() ? "" : opened.error();
}

fs::path write_archive(const scratch_dir& dir, const std::string& name, const raw::archive& a) {
    const fs::path file = dir.path() / name;
    write_file(file, raw::write(a));
    return file;
}

TEST(archive_limits, the_test_writer_makes_archives_the_reader_takes) {
    scratch_dir dir;
    raw::archive a = raw::stored_archive({{"meta-info.json", "{}"}, {"bin/tool.exe", "tool"}, {"empty", ""}});
    a.entries.push_back({"share", raw::kind::directory});
    a.blocks.push_back(raw::lzma2_block({testing::random_bytes(200000, 1)}));
    a.entries.push_back({"big.bin"});
    a.header = raw::header_coding::stored;
    const fs::path file = write_archive(dir, "ok.7z", a);
    EXPECT_EQ(read_entry_from_file(file, "bin/tool.exe").value(), "tool");
    EXPECT_EQ(read_entry_from_file(file, "big.bin").value(), testing::random_bytes(200000, 1));
    const status unpacked = extract_archive(file, dir.path() / "out", {});
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(read_file(dir.path() / "out/empty"), "");
    EXPECT_TRUE(fs::is_directory(dir.path() / "out/share"));
}

// Lookups by name used to read the missing table and crash.
TEST(archive_limits, an_archive_without_names_is_refused_by_every_operation) {
    scratch_dir dir;
    raw::archive a = raw::stored_archive({{"index.json", "{}"}, {"meta-files.txt", "x\n"}});
    a.names = false;
    const fs::path file = write_archive(dir, "nameless.7z", a);
    const std::string refused = "archive without entry names: " + path_text(file);

    EXPECT_EQ(read_entry_from_file(file, "index.json").error(), refused);
    EXPECT_EQ(unpacked_size(file).error(), refused);
    EXPECT_EQ(extract_archive(file, dir.path() / "out", {}).error(), refused);
    EXPECT_EQ(decoded_archive::open(file).error(), refused);
    const std::string bytes = raw::write(a);
    EXPECT_EQ(read_entry_from_memory(bytes.data(), bytes.size(), "index.json", "index.7z").error(),
              "archive without entry names: index.7z");

    // Nothing to name, nothing missing.
    EXPECT_EQ(open_error(write_archive(dir, "empty.7z", raw::archive{})), "");
}

// A trailing block with no entries, sized so that the blocks add up past
// 2^64 to almost nothing, used to pass any memory budget as small.
TEST(archive_limits, sizes_that_overflow_make_the_archive_invalid) {
    scratch_dir dir;
    raw::archive a = raw::stored_archive({{"a.bin", std::string(1000, 'a')}});
    raw::block wrap = raw::stored_block({});
    wrap.unpack_sizes = {~std::uint64_t{0} - 500};
    a.blocks.push_back(wrap);
    const fs::path file = write_archive(dir, "wrapped.7z", a);
    const std::string invalid = "invalid archive, its sizes overflow: " + path_text(file);
    EXPECT_EQ(open_error(file), invalid);
    EXPECT_EQ(decoded_archive::open(file).error(), invalid);

    // Within one block too: coders whose outputs add up past 2^64.
    raw::archive b = raw::stored_archive({{"a.bin", "abc"}});
    raw::block two = raw::stored_block({"xyz"});
    two.coders.push_back({0x3030103});  // BCJ over the copy
    two.bonds = {{1, 0}};
    two.unpack_sizes = {~std::uint64_t{0}, 3};
    b.blocks = {two};
    EXPECT_EQ(open_error(write_archive(dir, "wrapped-coders.7z", b)),
              "invalid archive, its sizes overflow: " + path_text(dir.path() / "wrapped-coders.7z"));
}

TEST(archive_limits, a_dictionary_over_the_limit_is_refused) {
    scratch_dir dir;
    const std::string payload = testing::random_bytes(100000, 2);
    struct dictionary_case {
        const char* name;
        unsigned char prop;  // LZMA2's dictionary property
        archive_limits limits;
        std::string expected;  // after the archive's path; "" when it opens
    };
    archive_limits small;
    small.dictionary = 1 * mib;
    const dictionary_case cases[] = {
        {"four-gib.7z", 40, {}, "dictionary of 4294967295 bytes in %s exceeds the limit of 256 MiB"},
        {"highest-level.7z", 28, {}, ""},  // 256 MiB, what -mx=9 takes for large inputs
        {"at-the-limit.7z", 16, small, ""},
        {"over-a-small-limit.7z", 18, small, "dictionary of 2 MiB in %s exceeds the limit of 1 MiB"},
    };
    for (const dictionary_case& c : cases) {
        raw::archive a;
        a.blocks.push_back(raw::lzma2_block({payload}, c.prop));
        a.entries.push_back({"f.bin"});
        const fs::path file = write_archive(dir, c.name, a);
        std::string expected = c.expected;
        if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path_text(file));
        EXPECT_EQ(open_error(file, c.limits), expected) << c.name;
    }

    // LZMA's dictionary and PPMd's model are counted the same way.
    raw::archive lzma;
    lzma.blocks.push_back(raw::stored_block({payload}));
    lzma.blocks[0].coders[0] = {raw::method_lzma, std::string("\x5d\x00\x00\x00\x40", 5)};  // 1 GiB
    lzma.entries.push_back({"f.bin"});
    EXPECT_EQ(open_error(write_archive(dir, "lzma.7z", lzma)),
              "dictionary of 1024 MiB in " + path_text(dir.path() / "lzma.7z") + " exceeds the limit of 256 MiB");
    raw::archive ppmd = lzma;
    ppmd.blocks[0].coders[0] = {raw::method_ppmd, std::string("\x06\x00\x00\x00\xF0", 5)};  // 3.75 GiB
    EXPECT_EQ(open_error(write_archive(dir, "ppmd.7z", ppmd)),
              "dictionary of 3840 MiB in " + path_text(dir.path() / "ppmd.7z") + " exceeds the limit of 256 MiB");
}

// A streamed block used to allocate whatever dictionary it declared.
TEST(archive_limits, a_huge_declared_dictionary_costs_no_memory) {
    scratch_dir dir;
    raw::archive a;
    a.blocks.push_back(raw::lzma2_block({testing::random_bytes(3 * mib, 3)}, 40));
    a.entries.push_back({"f.bin"});
    const fs::path file = write_archive(dir, "four-gib.7z", a);
    const std::string result = testing::run_within_memory(64 * mib, [&] {
        decoding_source streamed({}, 0);
        const status s = extract_archive(file, dir.path() / "out", {}, streamed);
        return s.ok() ? std::string("unpacked") : s.error();
    });
    EXPECT_EQ(result, "dictionary of 4294967295 bytes in " + path_text(file) + " exceeds the limit of 256 MiB");
}

// A streamed block holds no more dictionary than it decodes, whatever it
// declares within the limit: 7-Zip's highest level declares 256 MiB for
// blocks far smaller.
TEST(archive_limits, a_streamed_block_holds_no_more_dictionary_than_its_bytes) {
    scratch_dir dir;
    const std::string payload = testing::random_bytes(3 * mib, 4);
    raw::archive a;
    a.blocks.push_back(raw::lzma2_block({payload}, 28));
    a.entries.push_back({"f.bin"});
    const fs::path file = write_archive(dir, "highest-level.7z", a);
    decoding_source streamed({}, 0);
    ASSERT_TRUE(extract_archive(file, dir.path() / "out", {}, streamed).ok());
    EXPECT_TRUE(read_file(dir.path() / "out/f.bin") == payload);
    EXPECT_GT(streamed.peak_stream_memory(), 3 * mib);
    EXPECT_LT(streamed.peak_stream_memory(), 6 * mib);
}

TEST(archive_limits, a_header_over_the_limit_is_refused_before_it_is_decoded) {
    scratch_dir dir;
    archive_limits small;
    small.header = 1 * mib;
    for (const raw::header_coding coding : {raw::header_coding::plain, raw::header_coding::stored}) {
        raw::archive a = raw::stored_archive({{"meta-info.json", "{}"}});
        a.header = coding;
        a.header_padding = 2 * mib;
        const fs::path file = write_archive(dir, "padded.7z", a);
        EXPECT_EQ(open_error(file, small), "header of " + path_text(file) + " exceeds the limit of 1 MiB");
        EXPECT_EQ(open_error(file), "");
    }

    // A header that declares 3 GiB decoded is refused without a byte of it
    // being allocated, let alone decoded.
    raw::archive bomb = raw::stored_archive({{"meta-info.json", "{}"}});
    bomb.header = raw::header_coding::stored;
    bomb.declared_header_size = 3072 * mib;
    const fs::path file = write_archive(dir, "bomb.7z", bomb);
    const std::string result = testing::run_within_memory(64 * mib, [&] { return open_error(file); });
    EXPECT_EQ(result, "header of " + path_text(file) + " exceeds the limit of 128 MiB");
}

TEST(archive_limits, the_tables_made_from_a_header_count_too) {
    // Thousands of empty entries: a small header, but tables of several
    // words per entry.
    scratch_dir dir;
    raw::archive a;
    for (int i = 0; i < 20000; ++i) a.entries.push_back({std::to_string(i), raw::kind::empty_file});
    const fs::path file = write_archive(dir, "many.7z", a);
    archive_limits limits;
    limits.header = 512 * 1024;
    ASSERT_LT(fs::file_size(file), limits.header);
    EXPECT_EQ(open_error(file, limits), "header of " + path_text(file) + " exceeds the limit of 524288 bytes");
    EXPECT_EQ(open_error(file), "");
}

// 7-Zip's coders outside the decoder are named, whole and streamed, in
// every operation; so is the layout of BCJ2 it cannot take.
TEST(archive_limits, unsupported_coders_are_named) {
    const struct {
        std::vector<std::string> switches;
        const char* method;
    } cases[] = {
        {{"-m0=Deflate"}, "Deflate"},
        {{"-m0=Deflate64"}, "Deflate64"},
        {{"-m0=BZip2"}, "BZip2"},
        {{"-pabc"}, "7zAES"},
        {{"-m0=BCJ2", "-m1=LZMA2"}, "BCJ2"},
        {{"-m0=BCJ2"}, "BCJ2"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const fs::path archive = dir.path() / "a.7z";
        ASSERT_TRUE(make_7z_from_files(archive, {{"f.txt", testing::numbered_lines(1000, 3)}}, c.switches));
        const std::string expected = std::string("unsupported compression method ") + c.method + " in " +
                                     path_text(archive);
        EXPECT_EQ(read_entry_from_file(archive, "f.txt").error(), expected);
        EXPECT_EQ(extract_archive(archive, dir.path() / "out", {}).error(), expected);
        decoding_source streamed({}, 0);
        EXPECT_EQ(extract_archive(archive, dir.path() / "out", {}, streamed).error(), expected);
        EXPECT_FALSE(fs::exists(dir.path() / "out/f.txt"));
    }
}

TEST(archive_limits, link_entries_are_refused_by_name) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    write_file(source / "a/target.txt", "target");
    fs::create_symlink("target.txt", source / "a/link.txt");
    const fs::path archive = dir.path() / "links.7z";
    ASSERT_TRUE(make_7z(archive, source, {"-snl"}));
    EXPECT_EQ(extract_archive(archive, dir.path() / "out", {}).error(), "refusing symbolic link entry: a/link.txt");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "out/a/link.txt")));

    // A Windows reparse point (a junction, a link made there) by its attributes.
    raw::archive a = raw::stored_archive({{"ok.txt", "fine"}, {"junction", "\\??\\C:\\Windows"}});
    a.entries[1].attributes = 0x400 | 0x20;
    EXPECT_EQ(extract_archive(write_archive(dir, "reparse.7z", a), dir.path() / "out2", {}).error(),
              "refusing symbolic link entry: junction");
    EXPECT_EQ(read_file(dir.path() / "out2/ok.txt"), "fine");
    EXPECT_FALSE(fs::exists(dir.path() / "out2/junction"));
}

}  // namespace
}  // namespace tessary::install
