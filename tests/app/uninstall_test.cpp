// uninstall through the real installer: packages installed from a repository
// on loopback HTTPS, then removed with their dependents and orphans.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/app/package_repo.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using fixture7z::read_file;
using testing::process_result;
using testing::test_package;
using files = std::map<std::string, std::string>;

// Runs the installer as a child process and checks the removal order it prints, the files left in
// the tree and the lines left in installed.list. A test publishes a package set, installs from it,
// in some cases alters the kept lists or the cache by hand, then uninstalls. Each publish()
// replaces the fixture's catalogue, so records() gives the digests of the latest publication only.
// Expected file maps hold directories as "<dir>", so one that should have been pruned shows up as
// a difference.
class UninstallCommand : public testing::package_repo_test {};

// curl needs zlib, ssl and brotli; tool needs zlib only through its
// all-dependency list; dl needs ssl only directly (its list is empty).
std::vector<test_package> web_stack() {
    // No two archives here share a file, so the files left after an uninstall tell which archives
    // went.
    return {
        {"zlib-1-1.7z", "zlib", {}, {}, {{"bin/zlib.dll", "z"}, {"include/zlib.h", "zh"}}},
        {"ssl-1-1.7z", "ssl", {}, {}, {{"bin/ssl.dll", "s"}}},
        {"brotli-1-1.7z", "brotli", {}, {}, {{"bin/brotli.dll", "b"}}},
        {"curl-1-1.7z", "curl", {"zlib-1-1.7z", "ssl-1-1.7z", "brotli-1-1.7z"},
         {"zlib-1-1.7z", "ssl-1-1.7z", "brotli-1-1.7z"}, {{"bin/curl.exe", "c"}, {"share/curl/ca.txt", "ca"}}},
        {"helper-1-1.7z", "helper", {}, {}, {{"bin/helper.exe", "h"}}},
        {"tool-1-1.7z", "tool", {"helper-1-1.7z"}, {"helper-1-1.7z", "zlib-1-1.7z"}, {{"bin/tool.exe", "t"}}},
        {"dl-1-1.7z", "dl", {"ssl-1-1.7z"}, {}, {{"bin/dl.exe", "d"}}},
    };
}

// Of curl's three dependencies only brotli is orphaned: tool still lists zlib among everything
// below it, and dl names ssl as a direct dependency. Both lists must therefore be consulted before
// an archive counts as unneeded.
TEST_F(UninstallCommand, ALeafTakesItsOrphansAndKeepsWhatOthersNeed) {
    publish(web_stack());
    for (const char* package : {"curl", "tool", "dl"}) must({"install", package, "--yes"});

    const process_result r = run({"uninstall", "curl", "--yes"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(heading("Uninstall from") + "  curl-1-1.7z\n  brotli-1-1.7z\n")) << r.out;
    EXPECT_EQ(r.out.find("Proceed?"), std::string::npos);
    EXPECT_NE(r.out.find("\rUninstall ["), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("(2/2)  brotli-1-1.7z\n")) << r.out;

    // share and share/curl are gone because curl's file was the last one in them; bin and include
    // still hold files of other archives.
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"},
                                      {"bin/dl.exe", "d"},
                                      {"bin/helper.exe", "h"},
                                      {"bin/ssl.dll", "s"},
                                      {"bin/tool.exe", "t"},
                                      {"bin/zlib.dll", "z"},
                                      {"include", "<dir>"},
                                      {"include/zlib.h", "zh"}}));
    // The remaining records keep their install order: zlib and ssl came with curl, then helper,
    // tool and dl followed.
    EXPECT_EQ(installed_list(), records({"zlib-1-1.7z", "ssl-1-1.7z", "helper-1-1.7z", "tool-1-1.7z", "dl-1-1.7z"}));
    // The cached archives stay.
    EXPECT_TRUE(fs::exists(tree / "packages" / "curl-1-1.7z"));
}

TEST_F(UninstallCommand, ADependencyTakesItsDependentsFirst) {
    publish(web_stack());
    for (const char* package : {"curl", "dl"}) must({"install", package, "--yes"});

    // ssl is needed by curl and dl, and each of them comes before ssl; brotli
    // and zlib go too, as nothing left needs them.
    const process_result r = run({"uninstall", "ssl"}, "y\n");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // zlib can go as soon as curl is gone, but ssl has to wait for dl as well. The prompt belongs
    // to standard output, so it is matched together with the listing.
    EXPECT_TRUE(r.out.starts_with(heading("Uninstall from") +
                                  "  curl-1-1.7z\n  zlib-1-1.7z\n  dl-1-1.7z\n  ssl-1-1.7z\n  brotli-1-1.7z\n"
                                  "Proceed? [Y/n] "))
        << r.out;
    EXPECT_TRUE(payload_files().empty()) << "emptied directories are pruned too";
    EXPECT_EQ(installed_list(), "");
    // payload_files() leaves .lock out, so the empty map above says nothing about it.
    EXPECT_TRUE(fs::exists(tree / ".lock"));
}

TEST_F(UninstallCommand, AnOlderInstalledReleaseIsTheOneRemoved) {
    publish({{"zlib-1.3.0-1.7z", "zlib", {}, {}, {{"bin/zlib.dll", "old"}}},
             {"other-1-1.7z", "other", {}, {}, {{"bin/other.dll", "o"}}}});
    must({"install", "zlib", "--yes"});
    must({"install", "other", "--yes"});
    const std::string other_record = records({"other-1-1.7z"});
    // other is unchanged, so publish() reuses its archive and digest; only zlib moves to a new
    // path.
    publish({{"zlib-1.3.1-2.7z", "zlib", {}, {}, {{"bin/zlib.dll", "new"}}},
             {"other-1-1.7z", "other", {}, {}, {{"bin/other.dll", "o"}}}});
    // The local index now names zlib 1.3.1 while installed.list still holds 1.3.0, so the name
    // zlib has to lead to the installed archive and not to the index's current one.
    must({"update"});

    const process_result r = run({"uninstall", "zlib", "--yes"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(heading("Uninstall from") + "  zlib-1.3.0-1.7z\n")) << r.out;
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"}, {"bin/other.dll", "o"}}));
    EXPECT_EQ(installed_list(), other_record);
}

TEST_F(UninstallCommand, StopsWithoutChangesWhenAskedToOrUnableTo) {
    publish(web_stack());
    must({"install", "curl", "--yes"});
    const std::string listing = heading("Uninstall from") +
                                "  curl-1-1.7z\n  zlib-1-1.7z\n  ssl-1-1.7z\n  brotli-1-1.7z\n";

    struct stop_case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        // Empty means the text is not compared, though a case with a nonzero status must still
        // print something.
        std::string err;
    };
    // tool is in the index but not installed, whereas nosuch is not in the index at all. Declining
    // the prompt is not an error and exits with 0, like the dry run.
    const stop_case cases[] = {
        {"dry-run", {"uninstall", "curl", "--dryrun"}, "", 0, listing, ""},
        {"answered-no", {"uninstall", "curl"}, "n\n", 0, listing + "Proceed? [Y/n] cancelled\n", ""},
        {"not-installed", {"uninstall", "tool"}, "", 1, "", "not installed: tool\n"},
        {"unknown", {"uninstall", "nosuch"}, "", 1, "", ""},
    };
    // Taken once for all cases, so a change made by one of them would also fail those after it.
    const files before = payload_files();
    const std::string records_before = installed_list();
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result r = run(c.args, c.input);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty());
        }
        EXPECT_EQ(payload_files(), before);
        EXPECT_EQ(installed_list(), records_before);
    }
}

// A tree unpacked before file lists were kept has only the cache to go by.
TEST_F(UninstallCommand, AMissingCachedArchiveStopsThereAndTheRecordsFollowTheTree) {
    publish(web_stack());
    must({"install", "curl", "--yes"});
    // With the kept lists gone, the file names must come from the cached archives, and the next
    // line takes ssl's away.
    fs::remove_all(tree / "installed.files");
    fs::remove(tree / "packages" / "ssl-1-1.7z");

    // curl and zlib go before ssl's turn; ssl's files stay, and so do brotli's.
    const process_result r = run({"uninstall", "curl", "--yes"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "archive not found: ssl-1-1.7z\n");
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"}, {"bin/brotli.dll", "b"}, {"bin/ssl.dll", "s"}}));
    // Each record goes with its own archive and not at the end of the run: curl and zlib are
    // dropped, while ssl, which failed, and brotli, which was never reached, stay listed.
    EXPECT_EQ(installed_list(), records({"ssl-1-1.7z", "brotli-1-1.7z"}));
}

TEST_F(UninstallCommand, RemovesByTheListsKeptAtUnpackAndNeverByAnotherRelease) {
    publish(web_stack());
    for (const char* package : {"curl", "tool", "dl"}) must({"install", package, "--yes"});

    // Emptied cache: the lists kept at unpack still say what to remove.
    fs::remove_all(tree / "packages");
    const process_result kept = run({"uninstall", "tool", "--yes"});
    ASSERT_EQ(kept.exit_status, 0) << kept.err;
    EXPECT_FALSE(fs::exists(tree / "bin/tool.exe"));
    EXPECT_FALSE(fs::exists(tree / "bin/helper.exe"));
    EXPECT_FALSE(fs::exists(tree / "installed.files" / "tool-1-1.7z.txt"));

    // Without kept lists, a cached archive that is not the recorded release
    // (here zlib's bytes under dl's path) removes nothing.
    fs::remove_all(tree / "installed.files");
    // The planted file is a well-formed archive, so only its digest gives it away. Going by its
    // contents would delete bin/zlib.dll and include/zlib.h, which curl still needs, and leave
    // bin/dl.exe behind.
    fixture7z::write_file(tree / "packages" / "dl-1-1.7z", read_file(scratch.path() / "published-1" / "zlib-1-1.7z"));
    const files before = payload_files();
    const std::string records_before = installed_list();
    const process_result refused = run({"uninstall", "dl", "--yes"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "cached archive is not the installed release, its files are left in place: dl-1-1.7z\n");
    EXPECT_EQ(payload_files(), before);
    EXPECT_EQ(installed_list(), records_before);
}

// greet-docs needs libgreet 0.9, greet needs libgreet 1.0; both libgreet
// releases ship the same files. The orphaned 0.9 leaves them to 1.0.
TEST_F(UninstallCommand, ASharedFileStaysWhileAnotherInstalledArchiveListsIt) {
    const fixture7z::file_list libgreet_files{{"bin/libgreet.dll", "g"}, {"include/greet.h", "h"}};
    publish({
        {"libgreet-0.9-1.7z", "libgreet", {}, {}, libgreet_files},
        {"libgreet-1.0-1.7z", "libgreet", {}, {}, libgreet_files},
        {"greet-docs-1-1.7z", "greet-docs", {"libgreet-0.9-1.7z"}, {"libgreet-0.9-1.7z"}, {{"doc/greet.html", "d"}}},
        {"greet-1.1-1.7z", "greet", {"libgreet-1.0-1.7z"}, {"libgreet-1.0-1.7z"}, {{"bin/greet.exe", "e"}}},
    });
    must({"install", "greet-docs", "--yes"});
    must({"install", "greet", "--yes"});

    // libgreet 0.9 is an orphan even though another libgreet stays installed, since dependencies
    // name archive paths and not package names.
    const process_result r = run({"uninstall", "greet-docs", "--yes"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(heading("Uninstall from") + "  greet-docs-1-1.7z\n  libgreet-0.9-1.7z\n")) << r.out;
    // Only doc disappears: both libgreet files are still listed by the 1.0 archive.
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"},
                                      {"bin/greet.exe", "e"},
                                      {"bin/libgreet.dll", "g"},
                                      {"include", "<dir>"},
                                      {"include/greet.h", "h"}}));
    EXPECT_EQ(installed_list(), records({"libgreet-1.0-1.7z", "greet-1.1-1.7z"}));
}

}  // namespace
}  // namespace tessary::install
