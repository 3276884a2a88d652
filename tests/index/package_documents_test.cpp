/*
 * Reads the metadata files stored inside cached package archives and answers dependency questions
 * from them. Real 7z files are written into a scratch cache, then read back through the typed
 * readers, the file-list reader and the lookup. Failures surface as std::runtime_error, whose text
 * the tests compare. The lookup asks the index entries first and opens a cached archive only for
 * paths the index doesn't list.
 */
#include "index/package_documents.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "archive/package_meta.hpp"
#include "tests/support/catalog_builder.hpp"
#include "tests/support/sevenzip_fixture.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::catalog_builder;

// Catches std::runtime_error only; another exception type escapes and fails the test. The marker
// text returned when nothing is thrown keeps a silent success from matching an expected message.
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
    // The order of these members matters: tree is computed from dir, and packages from tree, as
    // they are initialised top to bottom.
    scratch_dir dir;
    fs::path tree = dir.path() / "shared";
    fs::path packages = package_cache_path(tree);

    void add(const std::string& archive, const file_list& files) {
        // A fatal assertion returns from this helper only; the calling test goes on and may then
        // report a missing archive as well.
        ASSERT_TRUE(make_7z_from_files(packages / archive, files));
    }
};

TEST(package_documents, parses_the_json_files_of_a_cached_archive) {
    cached_archive cache;
    cache.add("a-1-1.7z", {{"meta-info.json", R"({"schema_version":1,"name":"a","version":"1"})"},
                           {"meta-deps.json", R"({"schema_version":1,"archives":["b-1-1.7z"]})"},
                           {"meta-alldeps.json",
                            R"({"schema_version":1,"total_size":3,"archives":[{"path":"b-1-1.7z","size":3,"sha256":"ab"}]})"},
                           {"bin/a.exe", "aaa"}});
    EXPECT_EQ(read_meta_info(cache.packages, "a-1-1.7z").name.str(), "a");
    const dep_list deps = read_meta_deps(cache.packages, "a-1-1.7z");
    ASSERT_EQ(deps.archives.size(), 1u);
    EXPECT_EQ(deps.archives[0].str(), "b-1-1.7z");
    const alldep_list all = read_meta_alldeps(cache.packages, "a-1-1.7z");
    ASSERT_EQ(all.archives.size(), 1u);
    EXPECT_EQ(all.archives[0].sha256.str(), "ab");
}

TEST(package_meta_read, failures_throw_their_messages) {
    cached_archive cache;
    // One archive serves two failures: its meta-deps.json is present but malformed, and it has no
    // meta-info.json at all.
    cache.add("a.7z", {{"meta-deps.json", "{not json"}, {"x.txt", "x"}});
    write_file(cache.packages / "junk.7z", "not an archive at all");

    EXPECT_EQ(thrown_message([&] { read_meta_deps(cache.packages, "gone.7z"); }), "archive not found: gone.7z");
    EXPECT_EQ(thrown_message([&] { read_meta_deps(cache.packages, "a.7z"); }), "meta parse failed");
    EXPECT_EQ(thrown_message([&] { read_meta_info(cache.packages, "a.7z"); }),
              "entry not found in archive: meta-info.json");
    // The wording for a corrupt archive is left open; the test asks just for an exception with
    // some text.
    const std::string broken = thrown_message([&] { read_meta_files(cache.packages, "junk.7z"); });
    EXPECT_NE(broken, "<nothing thrown>");
    EXPECT_FALSE(broken.empty());
    // A path that climbs out of the cache gets its own refusal, distinct from the "archive not
    // found" given for gone.7z.
    EXPECT_EQ(thrown_message([&] { read_meta_entry(cache.packages, "../outside.7z", "meta-info.json"); }),
              "refusing archive path outside the package cache: ../outside.7z");
}

TEST(package_meta_read, file_list_keeps_lines_byte_for_byte_and_drops_meta_lines) {
    cached_archive cache;
    // The blank line and the line meta-files.txt are dropped. bin/meta-tool.exe stays because
    // "meta-" is not at the start of its path, " lead" keeps its space, and "last" counts without
    // a closing newline.
    cache.add("a.7z", {{"meta-files.txt", "bin/a.exe\n\nmeta-files.txt\nbin/meta-tool.exe\n lead\nlast"}});
    EXPECT_EQ(read_meta_files(cache.packages, "a.7z"),
              (std::vector<std::string>{"bin/a.exe", "bin/meta-tool.exe", " lead", "last"}));
    // A control byte in any line (a CR of a CRLF end too) makes the list invalid.
    cache.add("b.7z", {{"meta-files.txt", "bin/b.exe\r\n"}});
    EXPECT_EQ(thrown_message([&] { read_meta_files(cache.packages, "b.7z"); }),
              "invalid file list in b.7z: control character in line 1");
}

TEST(package_meta_lookup, index_wins_and_archives_fill_in_for_unlisted_paths) {
    cached_archive cache;
    // The archive's own files say otherwise; the index entry must win.
    cache.add("listed.7z", {{"meta-deps.json", R"({"archives":["from-archive.7z"]})"},
                            {"meta-alldeps.json", R"({"archives":[{"path":"from-archive.7z"}]})"}});
    cache.add("unlisted.7z", {{"meta-deps.json", R"({"archives":["d1.7z","d2.7z"]})"},
                              {"meta-alldeps.json", R"({"archives":[{"path":"d1.7z"},{"path":"d2.7z"},{"path":"d3.7z"}]})"}});
    cache.add("unlisted-direct.7z", {{"meta-deps.json", R"({"archives":["e1.7z"]})"},
                                     {"meta-alldeps.json", R"({"archives":[]})"}});
    catalog_builder c;
    c.add("listed.7z").deps({"x.7z"});  // no alldeps: falls back to direct deps
    c.add("full.7z").deps({"x.7z"}).alldeps({"x.7z", "y.7z"});
    // A second entry for the same path must not replace or extend the first, so listed.7z still
    // needs just x.7z.
    c.add("listed.7z").deps({"second-entry-loses.7z"});

    meta_lookup lookup(c.index.archives, cache.packages);
    using set = std::set<std::string, std::less<>>;
    // needed_archives fills a set supplied by the caller, so each call here starts with a fresh
    // one to keep results from mixing.
    const auto needed = [&](std::string_view path) {
        set s;
        lookup.needed_archives(path, s);
        return s;
    };
    EXPECT_EQ(lookup.direct_dependencies("listed.7z"), (std::vector<std::string>{"x.7z"}));
    EXPECT_EQ(needed("listed.7z"), (set{"x.7z"}));
    EXPECT_EQ(needed("full.7z"), (set{"x.7z", "y.7z"}));
    // d3.7z appears in meta-alldeps.json but not in meta-deps.json, which shows that the full list
    // was used here and the direct list in the next check.
    EXPECT_EQ(needed("unlisted.7z"), (set{"d1.7z", "d2.7z", "d3.7z"}));
    EXPECT_EQ(lookup.direct_dependencies("unlisted.7z"), (std::vector<std::string>{"d1.7z", "d2.7z"}));
    // An empty alldeps list in the archive falls back to the direct dependencies, as it does for
    // an index entry without one.
    EXPECT_EQ(needed("unlisted-direct.7z"), (set{"e1.7z"}));
    // Known to nothing: no dependencies either way, and asking twice is stable.
    EXPECT_TRUE(needed("nowhere.7z").empty());
    EXPECT_TRUE(lookup.direct_dependencies("nowhere.7z").empty());
    EXPECT_TRUE(needed("nowhere.7z").empty());
}

}  // namespace
}  // namespace tessary::install
