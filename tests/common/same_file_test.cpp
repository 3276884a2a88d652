/*
 * Checks when two paths mean one file: by identity on disk where the files exist, and by comparing
 * normalised names where they do not. The name rules come in an exact and a Windows form and are
 * tested on plain strings first, together with the reserved device names. The later tests build
 * real files and links, with separate sections for what Windows and other systems do differently.
 */
#include "common/same_file.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/support/scratch_dir.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::scratch_dir;

void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    testing::write_bytes(file, bytes);
}

// Both forms turn backslashes into slashes and drop empty and "." parts. The Windows form also
// lowers ASCII letters and strips trailing dots and spaces from each part, so "Bin. /x . ."
// becomes "bin/x" and "..." vanishes altogether. A ".." part is kept in both, and the non-ASCII
// letter is not folded.
TEST(same_file, names_compare_exactly_or_as_windows_looks_them_up) {
    struct row {
        const char* path;
        const char* exact;
        const char* windows;
    };
    const row rows[] = {
        {"bin/LibGreet.dll", "bin/LibGreet.dll", "bin/libgreet.dll"},
        {"bin/libgreet.dll.", "bin/libgreet.dll.", "bin/libgreet.dll"},
        {"Bin. /x . .", "Bin. /x . .", "bin/x"},
        {"a\\b//./c/", "a/b/c", "a/b/c"},
        {"a/.../b", "a/.../b", "a/b"},
        {"a/../b", "a/../b", "a/../b"},
        {"caf\xC3\x89", "caf\xC3\x89", "caf\xC3\x89"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(relative_key(r.path, name_matching::exact), r.exact);
        EXPECT_EQ(relative_key(r.path, name_matching::windows), r.windows);
    }
}

TEST(same_file, device_names_are_recognised_with_any_extension_and_case) {
    // What counts is the part before the first dot, without trailing spaces and in either case:
    // "NUL.tar.gz" is judged as "nul" and "prn .log" as "prn".
    for (const char* name : {"CON", "con", "Con.txt", "nul", "NUL.tar.gz", "aux.", "prn ", "prn .log", "COM1", "com9.log",
                             "LPT1", "lpt5.x", "COM\xC2\xB9", "lpt\xC2\xB3.txt"}) {
        EXPECT_TRUE(is_windows_device_name(name)) << name;
    }
    // Near misses: a longer word, a digit outside 1 to 9, two digits, no digit, or the device name
    // only as an extension. COM followed by a two-byte character is accepted for some characters,
    // not for this one.
    for (const char* name : {"CONFIG", "console.exe", "nul-free.txt", "com10", "COM0", "lpt", "x.con", "", ".nul",
                             "au x", "COM\xC2\xB4"}) {
        EXPECT_FALSE(is_windows_device_name(name)) << name;
    }
}

// Existing files are one file when they have one identity, whatever the
// spelling; names nothing answers to compare by the name rules.
TEST(same_file, existing_files_compare_by_identity_and_missing_ones_by_name) {
    scratch_dir dir;
    const fs::path a = dir.path() / "bin" / "LibGreet.dll";
    put(a, "x");
    put(dir.path() / "bin" / "other.dll", "y");
    // "lib" has to exist, because a path through "lib/.." can only be resolved on disk if it does.
    fs::create_directories(dir.path() / "lib");
    EXPECT_TRUE(same_file(a, dir.path() / "bin" / "." / "LibGreet.dll"));
    EXPECT_TRUE(same_file(a, dir.path() / "lib" / ".." / "bin" / "LibGreet.dll"));
    EXPECT_FALSE(same_file(a, dir.path() / "bin" / "other.dll"));
    EXPECT_FALSE(same_file(a, dir.path() / "bin" / "LibGreet"));
    EXPECT_FALSE(same_file(a, dir.path() / "bin" / "LibGreet.dll.x"));

    // Nothing at either name: the rules decide.
    const fs::path missing = dir.path() / "share" / "Doc.txt";
    EXPECT_TRUE(same_file(missing, dir.path() / "share" / "Doc.txt"));
    EXPECT_TRUE(same_file(missing, dir.path() / "share" / "doc.txt.", name_matching::windows));
    EXPECT_FALSE(same_file(missing, dir.path() / "share" / "doc.txt.", name_matching::exact));
    // One side exists and the other does not, so they cannot be the same file.
    EXPECT_FALSE(same_file(missing, a));

#ifndef _WIN32
    // A link on the way is followed; the link itself is a file of its own.
    fs::create_directory_symlink("bin", dir.path() / "bin64");
    EXPECT_TRUE(same_file(a, dir.path() / "bin64" / "LibGreet.dll"));
    EXPECT_FALSE(same_file(dir.path() / "bin", dir.path() / "bin64"));
    // Exact names: another case is another file, or none.
    EXPECT_FALSE(same_file(a, dir.path() / "bin" / "libgreet.dll"));
    // Now both spellings exist as two files with their own identity. This needs a file system that
    // tells case apart.
    put(dir.path() / "bin" / "libgreet.dll", "z");
    EXPECT_FALSE(same_file(a, dir.path() / "bin" / "libgreet.dll"));
#endif
}

#ifdef _WIN32
// The path must exist. The call returns the length without the terminator, or 0 on failure, so a
// failure yields an empty string, which the test below asserts against.
std::wstring short_name(const fs::path& path) {
    std::wstring name(32768, L'\0');
    const DWORD size = ::GetShortPathNameW(path.c_str(), name.data(), static_cast<DWORD>(name.size()));
    name.resize(size);
    return name;
}

TEST(same_file, every_windows_spelling_of_a_file_is_that_file) {
    scratch_dir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path file = bin / "LibGreeting.dll";
    put(file, "x");
    put(dir.path() / "installed.files" / "a.7z.txt", "x");
    const fs::path alias = short_name(file);
    ASSERT_FALSE(alias.empty());
    // If the volume makes no short names, the call hands back the long name, and the alias rows
    // would test nothing.
    ASSERT_NE(alias.filename(), file.filename()) << "the name has an 8.3 alias of its own";

    for (const fs::path& spelling : {bin / "libgreeting.dll", dir.path() / "BIN" / "LIBGREETING.DLL", bin / "libgreeting.dll.",
                                     bin / "libgreeting.dll ", bin / "libgreeting.dll. .", bin / alias.filename(),
                                     fs::path(short_name(dir.path() / "installed.files")) / "a.7z.txt"}) {
        SCOPED_TRACE(spelling.string());
        // The last spelling goes through the short name of a directory and belongs to the second
        // file; the others belong to the first.
        const fs::path target = spelling.native().find(L"a.7z.txt") != std::wstring::npos
                                    ? dir.path() / "installed.files" / "a.7z.txt"
                                    : file;
        EXPECT_TRUE(same_file(spelling, target));
        EXPECT_TRUE(same_file(spelling, target, name_matching::exact)) << "identity decides, not the rules";
    }
    // These differ by more than spelling, and the last is the directory that holds the file.
    for (const fs::path& other : {bin / "libgreeting.dl", bin / "libgreeting.dll.x", bin / ".libgreeting.dll",
                                  dir.path() / "bin2" / "libgreeting.dll", bin}) {
        SCOPED_TRACE(other.string());
        EXPECT_FALSE(same_file(other, file));
    }
}
#endif

}  // namespace
}  // namespace tessary::install
