/*
 * Pins down which paths count as the tree's own bookkeeping, first from the text of a name and
 * then against files on disk. The text test runs a table under both matching modes, then respells
 * paths taken from the layout functions, so it follows the layout if those names move. The disk
 * test builds a small tree with a second link to installed.list and asks a guard about names that
 * do and don't reach bookkeeping.
 */
#include "tree/reserved_entry.hpp"

#include <gtest/gtest.h>

#include <cctype>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/support/scratch_dir.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

TEST(reserved_entry, bookkeeping_names_are_refused_exactly_or_as_windows_resolves_them) {
    struct row {
        const char* name;
        bool exact;
        bool windows;
    };
    // A row with false then true differs from a real name only in case or in dots and spaces that
    // Windows drops, so exact matching lets it through.
    const row rows[] = {
        {"installed.list", true, true},
        {"index.7z", true, true},
        {"index.7z.sig", true, true},
        {".lock", true, true},
        {"packages", true, true},
        {"packages/x.7z", true, true},
        {"installed.files/a.7z.txt", true, true},
        {"index.7z.tmp/note.txt", true, true},
        {"index.7z.sig.tmp", true, true},
        {"Installed.List", false, true},
        {"index.7z. ", false, true},
        {"INDEX.7Z.SIG...", false, true},
        {"Index.7z.Sig.Tmp. ", false, true},
        {"Packages/x.7z", false, true},
        {".lock /x", false, true},
        // Windows drops a name made of dots and spaces: what follows it decides.
        {".../installed.list", false, true},
        {". /packages/.changes", false, true},
        {"... /index.7z.sig", false, true},
        {".../bin/installed.list", false, false},
        // Only the first component counts, and only whole names.
        {"bin/installed.list", false, false},
        {"installed.list.txt", false, false},
        {"index.7z.tmp2", false, false},
        {"packages2/x", false, false},
        {"lock", false, false},
        {"", false, false},
    };
    // The trace names the row, since a failed comparison would otherwise show only two booleans.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(is_reserved_entry(r.name, name_matching::exact), r.exact);
        EXPECT_EQ(is_reserved_entry(r.name, name_matching::windows), r.windows);
    }
    // What the tree keeps of its index (dates, trust statement, keys) lies
    // inside the package cache, so every spelling of it is refused too.
    const std::filesystem::path tree = "shared";
    for (const std::filesystem::path& kept :
         {accepted_index_made_path(tree), trusted_statement_path(tree), local_index_keys_path(tree)}) {
        // Works on the text alone, so "shared" need not exist on disk.
        const std::string name = kept.lexically_relative(tree).generic_string();
        SCOPED_TRACE(name);
        // rfind from position 0 is a starts-with test. It has to stop the test, because the last
        // check below cuts the name at its slash: for "packages/.index-made" find gives 8 and the
        // rest starts at 9.
        ASSERT_EQ(name.rfind("packages/.", 0), 0u);
        EXPECT_TRUE(is_reserved_entry(name, name_matching::exact));
        std::string shouted = name;
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char first.
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(is_reserved_entry(shouted + ". ", name_matching::windows));
        // Puts the dot and space on the directory instead of the end, as in "packages.
        // /.index-made".
        EXPECT_TRUE(is_reserved_entry("packages. /" + name.substr(name.find('/') + 1), name_matching::windows));
    }
}

// In a real tree a name also counts when it reaches bookkeeping as another
// of its names: on Windows an 8.3 alias, anywhere another hard link.
TEST(reserved_entry, the_guard_refuses_other_names_of_bookkeeping_files) {
    testing::scratch_dir dir;
    const std::filesystem::path tree = dir.path() / "shared";
    std::filesystem::create_directories(tree / "bin");
    std::filesystem::create_directories(tree / file_lists_name);
    testing::write_bytes(tree / "installed.list", "a.7z\n");
    testing::write_bytes(kept_file_list_path(tree, "a.7z"), "bin/a\n");
    testing::write_bytes(tree / "bin" / "a", "a");
    // Two names for one file: nothing in the text "records" hints at installed.list, so only a
    // look at the disk can refuse it.
    std::filesystem::create_hard_link(tree / "installed.list", tree / "records");

    bookkeeping_guard guard(tree);
    // "records/x" does not exist; it is refused for its first component.
    for (const char* name : {"installed.list", "records", "records/x", "installed.files/a.7z.txt"}) {
        EXPECT_TRUE(guard.reserved(name)) << name;
    }
    // "new/file" and "records.txt" do not exist either, and must stay free for an archive to use.
    for (const char* name : {"bin/a", "bin", "new/file", "records.txt"}) {
        EXPECT_FALSE(guard.reserved(name)) << name;
    }
#ifdef _WIN32
    for (std::string_view name : {file_lists_name, installed_list_name}) {
        std::wstring alias(32768, L'\0');
        const std::wstring real = (tree / name).native();
        // On success the call returns the length without the closing NUL, so the resize trims the
        // buffer to the alias.
        alias.resize(::GetShortPathNameW(real.c_str(), alias.data(), static_cast<DWORD>(alias.size())));
        const std::filesystem::path first = std::filesystem::path(alias).filename();
        // Where a volume keeps no short names the long one comes back, and the checks below would
        // then say nothing about aliases.
        ASSERT_NE(first, std::filesystem::path(name));
        EXPECT_TRUE(guard.reserved(first)) << first.string();
        EXPECT_TRUE(guard.reserved(first / "a.7z.txt")) << first.string();
        EXPECT_TRUE(guard.reserved(std::filesystem::path("...") / first)) << first.string();
        EXPECT_TRUE(guard.reserved(std::filesystem::path("INSTALLED.LIST. ")));
    }
#endif
}

}  // namespace
}  // namespace tessary::install
