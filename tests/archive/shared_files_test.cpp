// Removal against the platform's idea of "the same file": a file another
// installed archive lists stays under any of its names, and no name of the
// tree's bookkeeping is removed. The lists are the kept ones, so this runs
// under Wine too, where the Windows rows are checked.
#include "archive/uninstall_engine.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/same_file.hpp"
#include "tests/support/recording_observer.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    testing::write_bytes(file, bytes);
}

// A tree with an empty package cache and hand-written kept lists. No archive is ever packed, so
// what an uninstall removes depends on those lists and the files put in place.
struct tree_with_lists {
    testing::scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    testing::recording_observer progress;

    tree_with_lists() { fs::create_directories(package_cache_path(tree)); }
    void lists(const std::string& archive, const std::string& lines) {
        put(kept_file_list_path(tree, archive), lines);
    }
    // The records are passed by pointer and the uninstall edits them: afterwards the removed
    // archive's entry is gone.
    uninstall_outcome uninstall(const std::string& archive, installed_list& records) {
        return uninstall_archives(tree, {archive}, &records, true, progress);
    }
};

// Gives the short 8.3 name on Windows and the unchanged name elsewhere. The file or directory must
// already exist, because Windows looks the short name up on disk.
std::string another_name(const fs::path& file) {
#ifdef _WIN32
    std::wstring alias(32768, L'\0');
    // On success the call returns the length without the terminating zero, so the resize trims the
    // buffer to the name itself.
    alias.resize(::GetShortPathNameW(file.c_str(), alias.data(), static_cast<DWORD>(alias.size())));
    return fs::path(alias).filename().string();
#else
    return file.filename().string();
#endif
}

struct spelling_row {
    std::string spelling;  // how the leaving archive lists B's bin/LibGreet.dll
    bool same_on_windows;
};

std::vector<spelling_row> spellings() {
    std::vector<spelling_row> rows = {
        {"bin/LibGreet.dll", true},   {"bin/./LibGreet.dll", true}, {"bin/libgreet.dll", true},
        {"BIN/LIBGREET.DLL", true},   {"bin/libgreet.dll.", true},  {"bin/libgreet.dll ", true},
        {"bin/LibGreet.dl", false},   {"bin/LibGreet.dll.x", false},
    };
    tree_with_lists probe;
    put(probe.tree / "bin" / "LibGreet.dll", "b");
    const std::string alias = another_name(probe.tree / "bin" / "LibGreet.dll");
    if (alias != "LibGreet.dll") rows.push_back({"bin/" + alias, true});
    return rows;
}

TEST(shared_files, a_file_a_staying_archive_lists_stays_under_any_of_its_names) {
    for (const spelling_row& r : spellings()) {
        SCOPED_TRACE(r.spelling);
        tree_with_lists t;
        const fs::path greet = t.tree / "bin" / "LibGreet.dll";
        put(greet, "b");
        // On POSIX another spelling is another file: it is the leaving archive's own.
        const fs::path spelled = t.tree / fs::path(r.spelling);
        const bool same = native_name_matching == name_matching::windows ? r.same_on_windows
                                                                         : spelled.lexically_normal() == greet;
        if (!same) put(spelled, "a");
        put(t.tree / "bin" / "a-only.txt", "a");
        t.lists("a.7z", r.spelling + "\nbin/a-only.txt\n");
        t.lists("b.7z", "bin/LibGreet.dll\n");
        installed_list records{{"a.7z", ""}, {"b.7z", ""}};

        ASSERT_TRUE(t.uninstall("a.7z", records).ok());
        EXPECT_EQ(read_bytes(greet), "b");
        EXPECT_FALSE(fs::exists(t.tree / "bin" / "a-only.txt"));
        if (!same) {
            EXPECT_FALSE(fs::exists(spelled));
        }
        EXPECT_EQ(records, (installed_list{{"b.7z", ""}}));
    }
}

// Until its turn an archive leaving in the same batch is still recorded, so
// a file it shares with one removed before it stays until then.
TEST(shared_files, a_file_a_later_leaving_archive_lists_stays_until_its_turn_under_any_of_its_names) {
    for (const spelling_row& r : spellings()) {
        SCOPED_TRACE(r.spelling);
        tree_with_lists t;
        const fs::path greet = t.tree / "bin" / "LibGreet.dll";
        put(greet, "b");
        const fs::path spelled = t.tree / fs::path(r.spelling);
        const bool same = native_name_matching == name_matching::windows ? r.same_on_windows
                                                                         : spelled.lexically_normal() == greet;
        if (!same) put(spelled, "a");
        t.lists("a.7z", r.spelling + "\n");
        t.lists("b.7z", "bin/LibGreet.dll\n");
        installed_list records{{"b.7z", ""}, {"a.7z", ""}};
        const removal_start starting = [&](std::string_view archive) -> status {
            EXPECT_EQ(read_bytes(greet), "b") << "at the turn of " << archive;
            return {};
        };
        ASSERT_TRUE(uninstall_archives(t.tree, {"a.7z", "b.7z"}, &records, true, t.progress, starting).ok());
        EXPECT_FALSE(fs::exists(t.tree / "bin"));
        EXPECT_TRUE(records.empty());
    }
}

#ifndef _WIN32
TEST(shared_files, a_file_reached_through_a_link_is_the_file_itself) {
    tree_with_lists t;
    put(t.tree / "lib" / "libz.so", "z");
    fs::create_directory_symlink("lib", t.tree / "lib64");
    t.lists("a.7z", "lib64/libz.so\n");
    t.lists("b.7z", "lib/libz.so\n");
    installed_list records{{"a.7z", ""}, {"b.7z", ""}};
    ASSERT_TRUE(t.uninstall("a.7z", records).ok());
    EXPECT_EQ(read_bytes(t.tree / "lib" / "libz.so"), "z");

    // A link to the tree itself leads to its bookkeeping.
    put(t.tree / "installed.list", "b.7z\n");
    fs::create_directory_symlink(".", t.tree / "here");
    t.lists("c.7z", "here/installed.list\nhere/installed.files/b.7z.txt\n");
    records = {{"b.7z", ""}, {"c.7z", ""}};
    ASSERT_TRUE(t.uninstall("c.7z", records).ok());
    EXPECT_EQ(read_bytes(t.tree / "installed.list"), "b.7z\n");
    EXPECT_TRUE(fs::exists(kept_file_list_path(t.tree, "b.7z")));
}
#endif

// An alias of a bookkeeping name, as Windows makes them, removes nothing of it.
TEST(shared_files, no_name_of_the_bookkeeping_is_removed) {
    // The bookkeeping files and b.7z's list are created first, so that another_name finds them on
    // disk.
    tree_with_lists t;
    put(t.tree / "installed.list", "b.7z\n");
    put(t.tree / "index.7z.sig", "sig");
    t.lists("b.7z", "bin/b\n");
    const std::string lists_alias = another_name(t.tree / file_lists_name);
    const std::string sig_alias = another_name(t.tree / index_signature_name);
    const std::string list_alias = another_name(t.tree / installed_list_name);
    // On Windows the last two names reach the real files through case and a trailing dot or space.
    // On POSIX they name nothing, and the three aliases are the plain names, so the uninstall must
    // succeed while leaving listed entries alone or finding them missing.
    t.lists("a.7z", lists_alias + "/b.7z.txt\n" + sig_alias + "\n" + list_alias + "\nINDEX.7Z.SIG.\nInstalled.List \n");
    installed_list records{{"a.7z", ""}, {"b.7z", ""}};
    ASSERT_TRUE(t.uninstall("a.7z", records).ok());
    EXPECT_EQ(read_bytes(t.tree / "installed.list"), "b.7z\n");
    EXPECT_EQ(read_bytes(t.tree / "index.7z.sig"), "sig");
    EXPECT_EQ(read_bytes(kept_file_list_path(t.tree, "b.7z")), "bin/b\n");
}

}  // namespace
}  // namespace tessary::install
