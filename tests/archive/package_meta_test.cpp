/*
 * Packs small archives into a temporary package cache and reads their meta entries back through
 * the read_meta functions and installed_files_size. The readers report failure by throwing, so
 * thrown_message turns each call into a string to compare. The weight test also puts files into
 * the tree itself, since those are what is measured.
 */
#include "archive/package_meta.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "index/package_documents.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;

// Only std::runtime_error is caught; another exception type escapes and fails the test. The marker
// tells a call that returned normally from one that threw an empty message.
std::string thrown_message(auto&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// A tree whose cache holds one archive with the given files.
struct cached_archive {
    // Members are initialised in this order, and each path is built from the one before it.
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    fs::path packages = package_cache_path(tree);

    void add(const std::string& archive, const file_list& files) {
        ASSERT_TRUE(make_7z_from_files(packages / archive, files));
    }
};

TEST(package_meta_read, failures_throw_their_messages) {
    cached_archive cache;
    cache.add("a.7z", {{"meta-deps.json", "{not json"}, {"x.txt", "x"}});
    write_file(cache.packages / "junk.7z", "not an archive at all");

    EXPECT_EQ(thrown_message([&] { read_meta_deps(cache.packages, "gone.7z"); }), "archive not found: gone.7z");
    EXPECT_EQ(thrown_message([&] { read_meta_deps(cache.packages, "a.7z"); }), "meta parse failed");
    EXPECT_EQ(thrown_message([&] { read_meta_info(cache.packages, "a.7z"); }),
              "entry not found in archive: meta-info.json");
    const std::string broken = thrown_message([&] { read_meta_files(cache.packages, "junk.7z"); });
    EXPECT_NE(broken, "<nothing thrown>");
    EXPECT_FALSE(broken.empty());
    // No such file exists, yet the message is not "archive not found": the path is judged before
    // the lookup.
    EXPECT_EQ(thrown_message([&] { read_meta_entry(cache.packages, "../outside.7z", "meta-info.json"); }),
              "refusing archive path outside the package cache: ../outside.7z");
}

TEST(package_meta_read, file_list_keeps_lines_byte_for_byte_and_drops_meta_lines) {
    cached_archive cache;
    // The meta- prefix counts only at the start of a line, so bin/meta-tool.exe stays. Its
    // carriage return stays as well, whereas parse_file_list rejects one.
    cache.add("a.7z", {{"meta-files.txt", "bin/a.exe\n\nmeta-files.txt\nbin/meta-tool.exe\r\n lead\nlast"}});
    EXPECT_EQ(read_meta_files(cache.packages, "a.7z"),
              (std::vector<std::string>{"bin/a.exe", "bin/meta-tool.exe\r", " lead", "last"}));
}

TEST(package_meta_weight, counts_only_regular_files_inside_the_tree_and_outside_the_cache) {
    cached_archive cache;
    write_file(cache.tree / "bin/a.exe", "12345");
    write_file(cache.tree / "lib/b.dll", "123");
    write_file(cache.dir.path() / "outside.txt", "1234567890");
    cache.add("a.7z", {{"meta-files.txt",
                        "bin/a.exe\nlib/b.dll\nlib\nmissing.txt\n..\n../outside.txt\n.\nbin/../..\n"
                        "packages/a.7z\nbin/../lib/b.dll\n"}});
    // The archive holds nothing but the list, so the sizes come from the tree: 5 for a.exe, 3 for
    // b.dll and 3 again for its second spelling, as repeats are not merged. Directories, missing
    // files, the 10 bytes outside and the cached archive add nothing.
    EXPECT_EQ(installed_files_size(cache.tree, "a.7z"), 5u + 3u + 3u);
    EXPECT_EQ(installed_files_size(cache.tree, "not-cached.7z"), 0u);
}

}  // namespace
}  // namespace tessary::install
