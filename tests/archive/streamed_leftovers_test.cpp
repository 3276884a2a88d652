// What unpacking leaves in the tree besides the archive's files: temporaries
// of streamed blocks never take the place of a file that is there, a run
// that dies leaves a journal the next run tidies by, and an archive refused
// on the way keeps no file list.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "sevenz/entry_source.hpp"
#include "archive/extract.hpp"
#include "archive/unpack_engine.hpp"
#include "tests/support/memory_ceiling.hpp"
#include "tests/support/raw_7z.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"
#include "tree/temporary_journal.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::random_bytes;
namespace raw = testing::raw7z;

std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".tmp.")) found.push_back(entry.path().string());
    return found;
}

fs::path journal_of(const fs::path& tree) { return package_cache_path(tree) / ".journal"; }

// Files another package installed under names a temporary would take stay
// as they were; so do entries of the block named like each other's temporaries.
TEST(streamed_leftovers, a_temporary_never_takes_the_place_of_a_file) {
    scratch_dir dir;
    const fs::path out = dir.path() / "out";
    std::map<std::string, std::string> installed;
    for (int i = 0; i < 4; ++i) {
        for (const std::string suffix : {"", ".1"}) {
            const std::string name = ".tmp.zeros.bin." + std::to_string(i) + suffix;
            installed[name] = "installed " + name;
            write_file(out / name, installed[name]);
        }
    }
    raw::archive a;
    const std::vector<std::string> contents = {random_bytes(5000, 1), random_bytes(6000, 2), random_bytes(7000, 3)};
    a.blocks.push_back(raw::lzma2_block(contents));
    a.entries = {{"zeros.bin"}, {".tmp.zeros.bin.0.2"}, {".tmp.other.2"}};
    write_file(dir.path() / "a.7z", raw::write(a));

    decoding_source streamed({}, 0);
    const status unpacked = extract_archive(dir.path() / "a.7z", out, {}, streamed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error();
    EXPECT_EQ(read_file(out / "zeros.bin"), contents[0]);
    EXPECT_EQ(read_file(out / ".tmp.zeros.bin.0.2"), contents[1]);
    EXPECT_EQ(read_file(out / ".tmp.other.2"), contents[2]);
    for (const auto& [name, bytes] : installed) EXPECT_EQ(read_file(out / name), bytes) << name;
    EXPECT_EQ(temporaries_under(out).size(), installed.size() + 2);
}

// A run killed in the middle of a streamed block leaves temporaries and the
// journal that names them; the next run removes exactly those.
TEST(streamed_leftovers, the_next_run_removes_what_a_killed_run_left) {
    scratch_dir dir;
    const fs::path tree = dir.path() / "shared";
    const fs::path packages = package_cache_path(tree);
    fs::create_directories(packages);
    ASSERT_TRUE(make_7z_from_files(packages / "big.7z",
                                   {{"big/a.bin", random_bytes(1 << 20, 1)},
                                    {"big/b.bin", random_bytes(1 << 20, 2)},
                                    {"big/c.bin", random_bytes(1 << 20, 3)}},
                                   {"-mx=1", "-ms=on"}));
    // Named like temporaries, but installed: never the journal's to remove.
    const std::string installed = "installed by another package";
    for (int i = 0; i < 3; ++i) write_file(tree / "big" / (".tmp.b.bin." + std::to_string(i)), installed);

    const std::string ended = testing::run_in_child([&] {
        decoding_source streamed(
            [](std::uint64_t decoded) {
                if (decoded > (3 << 20) / 2) std::raise(SIGKILL);
                return true;
            },
            0);
        const status s = unpack_one(packages, tree, "big.7z", {}, streamed);
        return s.ok() ? std::string("unpacked") : s.error();
    });
    ASSERT_EQ(ended, "child ended by signal 9");
    ASSERT_TRUE(fs::exists(journal_of(tree)));
    const std::vector<std::string> left = temporaries_under(tree);
    ASSERT_GT(left.size(), 3u) << "the block's own temporaries";

    remove_dead_run_temporaries(tree);
    EXPECT_FALSE(fs::exists(journal_of(tree)));
    EXPECT_EQ(temporaries_under(tree).size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(tree / "big" / (".tmp.b.bin." + std::to_string(i))), installed);

    // And the rerun goes through.
    decoding_source streamed({}, 0);
    const status again = unpack_one(packages, tree, "big.7z", {}, streamed);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read_file(tree / "big/b.bin"), random_bytes(1 << 20, 2));
    EXPECT_FALSE(fs::exists(journal_of(tree)));
}

TEST(streamed_leftovers, a_journal_names_only_what_it_may_remove) {
    scratch_dir dir;
    const fs::path tree = dir.path() / "shared";
    fs::create_directories(package_cache_path(tree));
    for (const char* name : {"made", "retracted", "not-recorded", "dir/x"})
        write_file(tree / name, name);
    fs::create_directories(tree / "a-directory");
    fs::create_symlink("made", tree / "a-link");
    write_file(dir.path() / "outside", "outside the tree");
    std::string records;
    for (const char* record : {"+made", "+retracted", "-retracted", "+a-directory", "+a-link", "+../outside",
                               "+never-created"})
        records += std::string(record) + '\0';
    records += "+not-recorded";  // cut short by the crash: its file was never created
    write_file(journal_of(tree), records);

    remove_dead_run_temporaries(tree);
    EXPECT_FALSE(fs::exists(tree / "made"));
    for (const char* name : {"retracted", "not-recorded", "a-directory", "dir/x"})
        EXPECT_TRUE(fs::exists(tree / name)) << name;
    EXPECT_TRUE(fs::is_symlink(tree / "a-link"));
    EXPECT_EQ(read_file(dir.path() / "outside"), "outside the tree");
    EXPECT_FALSE(fs::exists(journal_of(tree)));

    // A run that tidies up after itself leaves no journal.
    {
        temporary_journal journal(tree);
        ASSERT_TRUE(journal.record({tree / "x.tmp"}).ok());
        EXPECT_TRUE(fs::exists(journal_of(tree)));
    }
    EXPECT_FALSE(fs::exists(journal_of(tree)));
}

// Refused half way, an archive is not installed and keeps no file list; a
// list kept before belongs to the record that stays.
TEST(streamed_leftovers, an_archive_refused_while_unpacking_keeps_no_file_list) {
    scratch_dir dir;
    const fs::path tree = dir.path() / "shared";
    const fs::path packages = package_cache_path(tree);
    raw::archive a = raw::stored_archive({{"meta-files.txt", "bin/ok.txt\nbin/link\n"}, {"bin/ok.txt", "ok"},
                                          {"bin/link", "ok.txt"}});
    a.entries[2].attributes = 0x8000 | 0x20 | (0120777u << 16);
    write_file(packages / "links.7z", raw::write(a));
    const fs::path kept = kept_file_list_path(tree, "links.7z");

    decoding_source whole;
    EXPECT_EQ(unpack_one(packages, tree, "links.7z", {}, whole).error(), "refusing symbolic link entry: bin/link");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(tree / file_lists_name));

    write_file(kept, "bin/ok.txt\n");
    decoding_source again;
    EXPECT_FALSE(unpack_one(packages, tree, "links.7z", {}, again).ok());
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace tessary::install
