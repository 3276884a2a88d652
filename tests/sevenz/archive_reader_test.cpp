/*
 * Reads single entries out of 7z archives built in a scratch directory, and checks both the bytes
 * returned and the exact error texts. The parameterized tests run each check through the file
 * reader and through an in-memory copy, while the others cover large solid blocks, missing files,
 * empty input and size totals. Damage is made by changing stored bytes in a finished archive, so
 * the container still opens and only the entry's checksum fails. The last test drives the memory
 * stream directly through its SDK function table.
 */
#include "sevenz/archive_reader.hpp"

#include <gtest/gtest.h>

#include "sevenz/open_archive.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::random_bytes;

// Reads through the file path or through a copy of the bytes in memory; both
// must behave the same.
result<std::string> read_entry(bool from_memory, const fs::path& archive, std::string_view entry) {
    if (!from_memory) return read_entry_from_file(archive, entry);
    const std::string bytes = read_file(archive);
    return read_entry_from_memory(bytes.data(), bytes.size(), entry);
}

// The parameter is read_entry's from_memory: false reads the file, true the copy in memory.
class read_entry_test : public ::testing::TestWithParam<bool> {
protected:
    scratch_dir dir;
};

TEST_P(read_entry_test, finds_exact_top_level_file_names_only) {
    const fs::path archive = dir.path() / "pkg.7z";
    write_file(dir.path() / "src/meta-info.json", "{\"name\":\"x\"}");
    write_file(dir.path() / "src/bin/tool.exe", std::string(100000, 'q'));
    write_file(dir.path() / "src/empty.txt", "");
    // Makes meta-deps.json a directory, which a lookup for a file of that name must not return.
    write_file(dir.path() / "src/meta-deps.json/inner", "a directory named like the metadata file");
    ASSERT_TRUE(make_7z(archive, dir.path() / "src"));
    auto info = read_entry(GetParam(), archive, "meta-info.json");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(*info, "{\"name\":\"x\"}");

    auto tool = read_entry(GetParam(), archive, "bin/tool.exe");
    ASSERT_TRUE(tool.ok()) << tool.error();
    EXPECT_EQ(*tool, std::string(100000, 'q'));

    // An empty file is a success with an empty string, distinct from an entry that is not found.
    auto empty = read_entry(GetParam(), archive, "empty.txt");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(*empty, "");

    // Near misses: wrong case, one character short, one too many, and two directories. A match
    // must be the whole name, case included, and a file.
    for (const char* missing : {"META-INFO.JSON", "meta-deps.json", "meta-info.jso", "meta-info.json2", "bin"}) {
        auto r = read_entry(GetParam(), archive, missing);
        ASSERT_FALSE(r.ok()) << missing;
        EXPECT_EQ(r.error(), std::string("entry not found in archive: ") + missing);
    }
}

TEST_P(read_entry_test, reports_damaged_archives) {
    const fs::path archive = dir.path() / "stored.7z";
    const std::string payload(5000, 'p');
    // Copy stores the payload unchanged, so it can be found in the archive's bytes and damaged
    // without touching the headers.
    ASSERT_TRUE(make_7z_from_files(archive, {{"f.bin", payload}}, {"-m0=Copy"}));
    std::string bytes = read_file(archive);
    const auto at = bytes.find(payload);
    ASSERT_NE(at, std::string::npos);
    // Turns one 'p' into 'q'; sizes and structure stay valid, so the failure comes from the CRC.
    bytes[at + 10] ^= 1;
    write_file(archive, bytes);
    auto r = read_entry(GetParam(), archive, "f.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SzArEx_Extract failed, code=3");  // CRC mismatch

    // Text without the 7z signature fails at opening, with the SDK's code for "no archive", before
    // any entry is looked up.
    write_file(archive, "this is not an archive at all");
    r = read_entry(GetParam(), archive, "f.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "SzArEx_Open failed, code=17");
}

INSTANTIATE_TEST_SUITE_P(file_and_memory, read_entry_test, ::testing::Bool());

// One entry of a block over the limit is cut out as the block streams past,
// whichever place it has in the block; a damaged one fails its CRC.
TEST(archive_reader, an_entry_of_a_large_block_is_read_without_the_whole_block) {
    scratch_dir dir;
    const fs::path archive = dir.path() / "a.7z";
    // Incompressible, so the bytes stand in the archive as they are.
    const file_list files = {{"a.bin", random_bytes(3 << 20, 1)},
                             {"b.bin", random_bytes(700000, 2)},
                             {"c.bin", random_bytes(2 << 20, 3)}};
    ASSERT_TRUE(make_7z_from_files(archive, files, {"-m0=LZMA2", "-mx=1", "-ms=on"}));
    // Opens a new reader on each call, so nothing decoded earlier can hide the damage done below.
    // An error is returned as text in place of the contents, which lets one comparison serve both
    // outcomes.
    const auto read = [&](const std::string& name) {
        archive_reader reader;
        std::string out;
        EXPECT_TRUE(reader.open_file(archive).ok());
        EXPECT_TRUE(reader.open_archive().ok());
        // The three files form one solid block of 5,942,880 bytes, well over this limit of
        // 1,048,576. a.bin and c.bin exceed it on their own and must still be read whole.
        const status r = reader.extract_entry(*reader.find_entry(name), out, 1 << 20);
        return r.ok() ? out : r.error();
    };
    for (const auto& [name, bytes] : files) EXPECT_EQ(read(name), bytes) << name;

    std::string bytes = read_file(archive);
    // Searches for a short run because LZMA2 puts chunk headers between stored pieces, so the
    // whole file would not be found in one stretch.
    const std::size_t at = bytes.find(files[1].second.substr(1000, 32));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(~bytes[at]);
    write_file(archive, bytes);
    EXPECT_EQ(read("b.bin"), "SzArEx_Extract failed, code=3");
}

TEST(archive_reader, missing_archive_file_is_named) {
    scratch_dir dir;
    const fs::path missing = dir.path() / "nope.7z";
    auto r = read_entry_from_file(missing, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot open archive: " + missing.string());
    auto size = unpacked_size(missing);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error(), "cannot open archive: " + missing.string());
}

// Only the start of the message is checked, so the code for empty input is left open.
TEST(archive_reader, empty_memory_is_not_an_archive) {
    auto r = read_entry_from_memory(nullptr, 0, "index.json");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("SzArEx_Open failed, code=")) << r.error();
}

// 1234 + 766 + 0 = 2000; the directories add nothing.
TEST(archive_reader, unpacked_size_counts_files_only) {
    scratch_dir dir;
    write_file(dir.path() / "src/a.txt", std::string(1234, 'a'));
    write_file(dir.path() / "src/sub/b.txt", std::string(766, 'b'));
    write_file(dir.path() / "src/sub/empty", "");
    fs::create_directories(dir.path() / "src/emptydir");
    ASSERT_TRUE(make_7z(dir.path() / "t.7z", dir.path() / "src"));
    auto size = unpacked_size(dir.path() / "t.7z");
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, 2000u);
}

TEST(memory_input, reads_and_seeks_within_bounds) {
    const char data[] = "0123456789";
    memory_input in(data, 10);
    char buffer[8];
    // Read takes the room available in size and overwrites it with the count delivered, so it is
    // set again before each call. Ten bytes arrive as 8, 2 and 0.
    size_t size = sizeof buffer;
    ASSERT_EQ(in.vt.Read(&in.vt, buffer, &size), SZ_OK);
    EXPECT_EQ(size, 8u);
    size = sizeof buffer;
    ASSERT_EQ(in.vt.Read(&in.vt, buffer, &size), SZ_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    size = sizeof buffer;
    ASSERT_EQ(in.vt.Read(&in.vt, buffer, &size), SZ_OK);
    EXPECT_EQ(size, 0u);  // end of data is not an error

    // The rows form one sequence, each starting where the last left the position; the reads above
    // left it at 10. From 9, two more would be 11, past the end, so the seek is refused and the
    // position stays 9. INT64_MAX from the end would overflow if simply added.
    const struct {
        Int64 offset;
        int origin;
        SRes expected;
        std::uint64_t position;  // after the call
    } seeks[] = {
        {10, SZ_SEEK_SET, SZ_OK, 10},  {11, SZ_SEEK_SET, SZ_ERROR_READ, 10}, {-1, SZ_SEEK_SET, SZ_ERROR_READ, 10},
        {-3, SZ_SEEK_CUR, SZ_OK, 7},   {2, SZ_SEEK_CUR, SZ_OK, 9},           {2, SZ_SEEK_CUR, SZ_ERROR_READ, 9},
        {0, SZ_SEEK_END, SZ_OK, 10},   {-10, SZ_SEEK_END, SZ_OK, 0},         {1, SZ_SEEK_END, SZ_ERROR_READ, 0},
        {0, 3, SZ_ERROR_READ, 0},      {INT64_MAX, SZ_SEEK_END, SZ_ERROR_READ, 0},
    };
    for (const auto& s : seeks) {
        // A copy, because Seek writes the resulting position back through the pointer.
        Int64 offset = s.offset;
        EXPECT_EQ(in.vt.Seek(&in.vt, &offset, static_cast<ESzSeek>(s.origin)), s.expected)
            << s.offset << " from " << s.origin;
        EXPECT_EQ(in.position, s.position) << s.offset << " from " << s.origin;
        if (s.expected == SZ_OK) {
            EXPECT_EQ(static_cast<std::uint64_t>(offset), s.position);
        }
    }
}

}  // namespace
}  // namespace tessary::install
