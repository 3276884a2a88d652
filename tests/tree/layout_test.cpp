// Root detection, variant validation and the fixed names inside a tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tree/layout.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;

TEST(layout, detect_root_is_the_directory_of_this_executable) {
    const fs::path root = detect_root();
    EXPECT_TRUE(root.is_absolute());
    // Both sides are made canonical because the same directory can be spelled differently through
    // symbolic links.
    EXPECT_EQ(fs::canonical(root), fs::canonical(fs::path(TESSARY_BINARY_DIR) / "tests"));
    // On Linux this link names the running executable, which gives a second check that does not
    // rely on the build directory.
    EXPECT_EQ(fs::canonical(root), fs::canonical(fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST(layout, detect_root_does_not_follow_the_working_directory) {
    const fs::path before = detect_root();
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the comparison,
    // and a failed check cannot leave other tests in the wrong place.
    fs::current_path(fs::temp_directory_path());
    const fs::path after = detect_root();
    fs::current_path(cwd);
    EXPECT_EQ(before, after);
}

TEST(layout, variants) {
    EXPECT_TRUE(is_variant("shared"));
    EXPECT_TRUE(is_variant("static"));
    // Only the two exact names pass: other case, a trailing space, a prefix and the empty string
    // are all refused.
    for (const char* bad : {"Shared", "STATIC", "", "shared ", "dynamic", "sta"}) EXPECT_FALSE(is_variant(bad)) << bad;
}

TEST(layout, tree_path_and_names) {
    const fs::path root = "/opt/toolchain";
    EXPECT_EQ(tree_path(root, "shared"), fs::path("/opt/toolchain/shared"));
    EXPECT_EQ(tree_path(root, "static"), fs::path("/opt/toolchain/static"));
    // A root that already ends in a slash must not produce a double one.
    EXPECT_EQ(tree_path("/", "static"), fs::path("/static"));
    const fs::path tree = tree_path(root, "shared");
    EXPECT_EQ(lock_file_path(tree), fs::path("/opt/toolchain/shared/.lock"));
    EXPECT_EQ(installed_list_path(tree), fs::path("/opt/toolchain/shared/installed.list"));
    EXPECT_EQ(package_cache_path(tree), fs::path("/opt/toolchain/shared/packages"));
    EXPECT_EQ(index_archive_path(tree), fs::path("/opt/toolchain/shared/index.7z"));
    EXPECT_EQ(index_signature_path(tree), fs::path("/opt/toolchain/shared/index.7z.sig"));
    EXPECT_EQ(index_json_name, "index.json");
}

TEST(layout, unknown_variant_is_an_error) {
    for (const char* bad : {"Shared", "STATIC", "", "other"}) {
        try {
            (void)tree_path("/r", bad);
            // Records the failure without leaving the loop, so the remaining names are still
            // tried.
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const std::runtime_error& e) {
            // The name is quoted in the message, so an empty variant shows up as ''.
            EXPECT_EQ(std::string(e.what()), "unknown variant '" + std::string(bad) + "' (expected shared or static)");
        }
    }
}

TEST(layout, path_text_is_utf8) {
    EXPECT_EQ(path_text(fs::path("/a b/c")), "/a b/c");
    // U+00E9 is the two bytes c3 a9 in UTF-8. The expected literal is split after \xa9 because a
    // hex escape takes in every hex digit that follows, and the "e" would become part of it.
    EXPECT_EQ(path_text(fs::path(u8"/tr\u00e9e/x")), "/tr\xc3\xa9" "e/x");
}

}  // namespace
}  // namespace tessary::install
