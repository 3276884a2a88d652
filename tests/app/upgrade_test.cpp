// upgrade through the real installer: a release installed from a repository
// on loopback HTTPS, a new index published and fetched, then the upgrade.
#include <gtest/gtest.h>

#include <algorithm>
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

// app 1-1 needs base, old, shared and nodig (published without a digest);
// other needs shared.
std::vector<test_package> first_release() {
    // Each row gives path, name, two dependency lists and files; a trailing false leaves out the
    // digest. The two lists of app are equal because none of the four archives it names needs
    // anything itself.
    return {
        {"base-1-1.7z", "base", {}, {}, {{"bin/base.dll", "b1"}, {"share/base/old-only.txt", "o"}}},
        {"old-1-1.7z", "old", {}, {}, {{"bin/old.dll", "old"}}},
        {"shared-1-1.7z", "shared", {}, {}, {{"bin/shared.dll", "s"}}},
        {"nodig-1-1.7z", "nodig", {}, {}, {{"bin/nodig.dll", "n"}}, false},
        {"app-1-1.7z", "app", {"base-1-1.7z", "old-1-1.7z", "shared-1-1.7z", "nodig-1-1.7z"},
         {"base-1-1.7z", "old-1-1.7z", "shared-1-1.7z", "nodig-1-1.7z"}, {{"bin/app.exe", "a1"}}},
        {"other-1-1.7z", "other", {"shared-1-1.7z"}, {"shared-1-1.7z"}, {{"bin/other.exe", "x"}}},
    };
}

// app 1-2 drops old and shared and adds new; base changes its content under
// the same path.
std::vector<test_package> second_release() {
    // old is still published although app-1-2 no longer needs it, so its removal comes from the
    // changed dependencies and not from its absence in the index. app-1-1 is no longer published,
    // so the upgrade has to handle an installed release the index lacks.
    return {
        {"base-1-1.7z", "base", {}, {}, {{"bin/base.dll", "b2"}}},
        {"old-1-1.7z", "old", {}, {}, {{"bin/old.dll", "old"}}},
        {"shared-1-1.7z", "shared", {}, {}, {{"bin/shared.dll", "s"}}},
        {"new-1-1.7z", "new", {}, {}, {{"lib/new.dll", "new"}}},
        {"nodig-1-1.7z", "nodig", {}, {}, {{"bin/nodig.dll", "n"}}, false},
        {"app-1-2.7z", "app", {"base-1-1.7z", "new-1-1.7z", "nodig-1-1.7z"},
         {"base-1-1.7z", "new-1-1.7z", "nodig-1-1.7z"}, {{"bin/app.exe", "a2"}}},
        {"other-1-1.7z", "other", {"shared-1-1.7z"}, {"shared-1-1.7z"}, {{"bin/other.exe", "x"}}},
    };
}

class UpgradeCommand : public testing::package_repo_test {
protected:
    // Installs the packages from the first release, then publishes the second
    // and fetches its index.
    void installed_then_republished(const std::vector<std::string>& packages) {
        // The order matters: the installs have to see the first index, and the second is published
        // only once the tree holds first-release files. Until update runs, the fetched index is
        // still the first one.
        publish(first_release());
        for (const std::string& package : packages) must({"install", package, "--yes"});
        publish(second_release());
        must({"update"});
    }

    // Holds when other is installed too: shared is missing from the remove group because other
    // still needs it.
    std::string app_listing() const {
        return heading("Upgrade in") +
               "  remove:\n    app-1-1.7z\n    old-1-1.7z\n"
               "  replace:\n    base-1-1.7z\n    nodig-1-1.7z\n"
               "  install:\n    app-1-2.7z\n    new-1-1.7z\n";
    }
};

TEST_F(UpgradeCommand, AnOlderReleaseInTheSameDirectoryIsRemovedAndTheNewOneInstalled) {
    publish({{"zlib-1.3.0-1.7z", "zlib", {}, {}, {{"bin/zlib1.dll", "old"}, {"share/zlib/changes.txt", "c"}}},
             {"keep-1-1.7z", "keep", {}, {}, {{"bin/keep.dll", "k"}}}});
    must({"install", "zlib", "--yes"});
    must({"install", "keep", "--yes"});
    publish({{"zlib-1.3.1-2.7z", "zlib", {}, {}, {{"bin/zlib1.dll", "new"}, {"include/zlib.h", "h"}}},
             {"keep-1-1.7z", "keep", {}, {}, {{"bin/keep.dll", "k"}}}});
    must({"update"});

    const process_result r = run({"upgrade", "zlib", "--yes"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(heading("Upgrade in") + "  remove:\n    zlib-1.3.0-1.7z\n"
                                                          "  install:\n    zlib-1.3.1-2.7z\n"))
        << r.out;
    EXPECT_NE(r.out.find("\rUninstall ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\rUnpack ["), std::string::npos) << r.out;
    // changes.txt was the only file under share, so the directory disappears with it; a directory
    // left behind would show as an extra <dir> entry.
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"},
                                      {"bin/keep.dll", "k"},
                                      {"bin/zlib1.dll", "new"},
                                      {"include", "<dir>"},
                                      {"include/zlib.h", "h"}}));
    // zlib was installed first but is listed last: its old record is dropped and the new release's
    // is appended after keep.
    EXPECT_EQ(installed_list(), records({"keep-1-1.7z", "zlib-1.3.1-2.7z"}));

    // Run without --yes, yet the output holds no prompt: with nothing to do, there is nothing to
    // confirm.
    const process_result again = run({"upgrade", "zlib"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to upgrade\n");
}

TEST_F(UpgradeCommand, RemovesReplacesAndInstallsKeepingWhatOthersNeed) {
    installed_then_republished({"app", "other"});
    // Twelve characters are the archive name of eleven and the space after it. base has to be the
    // first record here, or the later check could not show that a replaced record keeps its place.
    ASSERT_EQ(installed_list().substr(0, 12), "base-1-1.7z ");

    // An empty line takes the default, which is yes, as the capital Y in the prompt says.
    const process_result r = run({"upgrade", "app"}, "\n");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(app_listing() + "Proceed? [Y/n] ")) << r.out;
    // base's second release lacks share/base/old-only.txt: its first
    // release's list still removed it.
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"},
                                      {"bin/app.exe", "a2"},
                                      {"bin/base.dll", "b2"},
                                      {"bin/nodig.dll", "n"},
                                      {"bin/other.exe", "x"},
                                      {"bin/shared.dll", "s"},
                                      {"lib", "<dir>"},
                                      {"lib/new.dll", "new"}}));
    // Replaced records keep their places with the new digest; new ones are appended.
    std::string expected;
    // old and app-1-1 drop out, which leaves base, shared, nodig and other in their earlier order;
    // new comes before app-1-2 because dependencies are unpacked first.
    for (const std::string& line : {records({"base-1-1.7z"}), records({"shared-1-1.7z"}), records({"nodig-1-1.7z"}),
                                    records({"other-1-1.7z"}), records({"new-1-1.7z", "app-1-2.7z"})})
        expected += line;
    std::string actual = installed_list();
    EXPECT_EQ(actual, expected);

    // An entry without a digest is never known to be current.
    const process_result again = run({"upgrade", "app", "--dryrun"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    // base no longer appears, because its record now has the digest of the republished archive.
    EXPECT_EQ(again.out, heading("Upgrade in") + "  replace:\n    nodig-1-1.7z\n");
}

TEST_F(UpgradeCommand, AFailedDownloadChangesNeitherTheTreeNorTheRecords) {
    installed_then_republished({"app", "other"});
    const files before = payload_files();
    const std::string records_before = installed_list();
    // The new base has the same file name in the cache as the old one, so a download that fails
    // must leave this copy as it was.
    const std::string cached_base = read_file(tree / "packages" / "base-1-1.7z");
    testing::test_response gone;
    gone.status = 404;
    gone.body = "gone";

    // One connection: app-1-2 and new arrive, and may be decoded, before
    // base, the last download, fails. Still nothing is removed or written.
    server.respond("/repo/base-1-1.7z", gone);
    const process_result r = run({"upgrade", "app", "--yes", "--connections=1"});
    EXPECT_EQ(r.exit_status, 20);
    // One request each shows that the failure came after these two had been asked for, and that
    // they were not tried again.
    EXPECT_EQ(server.request_count("/repo/app-1-2.7z"), 1u);
    EXPECT_EQ(server.request_count("/repo/new-1-1.7z"), 1u);
    EXPECT_EQ(r.err, "HTTP 404\n");
    EXPECT_EQ(payload_files(), before);
    EXPECT_EQ(installed_list(), records_before);
    EXPECT_EQ(read_file(tree / "packages" / "base-1-1.7z"), cached_base);

    // Served again, the same upgrade goes through.
    server.serve("/repo/base-1-1.7z", read_file(scratch.path() / "published-2" / "base-1-1.7z"));
    const process_result retry = run({"upgrade", "app", "--yes"});
    EXPECT_EQ(retry.exit_status, 0) << retry.err;
    EXPECT_FALSE(fs::exists(tree / "share"));
    EXPECT_EQ(read_file(tree / "bin/base.dll"), "b2");
}

TEST_F(UpgradeCommand, AFailedUnpackLeavesRecordsThatDescribeTheTree) {
    publish(first_release());
    must({"install", "app", "--yes"});
    must({"install", "other", "--yes"});
    std::vector<test_package> broken = second_release();
    // Only new gets unreadable bytes, and since it comes second in the unpack order the failure
    // falls in the middle: one package is already written and two are still to come.
    for (test_package& p : broken)
        if (p.path == "new-1-1.7z") p.broken_bytes = "not an archive";
    publish(broken);
    must({"update"});

    // Unpack order: base, new (fails), nodig, app-1-2. base is recorded with
    // its new digest; nodig's old files are gone, so is its record.
    const process_result r = run({"upgrade", "app", "--yes"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(r.err.empty());
    // app-1-1 and old were already removed, and new and app-1-2 never got a record. What stays is
    // base, already replaced, and the untouched shared and other.
    EXPECT_EQ(installed_list(), records({"base-1-1.7z", "shared-1-1.7z", "other-1-1.7z"}));
    EXPECT_EQ(payload_files(), (files{{"bin", "<dir>"},
                                      {"bin/base.dll", "b2"},
                                      {"bin/other.exe", "x"},
                                      {"bin/shared.dll", "s"}}));
}

TEST_F(UpgradeCommand, StopsWithoutChangesWhenAskedToOrNotInstalled) {
    installed_then_republished({"app"});
    // Without other, shared is an orphan of the old release as well.
    const std::string listing = heading("Upgrade in") +
                                "  remove:\n    app-1-1.7z\n    shared-1-1.7z\n    old-1-1.7z\n"
                                "  replace:\n    base-1-1.7z\n    nodig-1-1.7z\n"
                                "  install:\n    app-1-2.7z\n    new-1-1.7z\n";
    struct stop_case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        std::string err;
    };
    // Each row ends the command at another point: after the listing, at the answer, or before
    // anything is listed. In the second row cancelled follows on the prompt's line because the
    // answer comes from the given input and is not echoed. other is in the index but was never
    // installed.
    const stop_case cases[] = {
        {"dry-run", {"upgrade", "app", "--dryrun"}, "", 0, listing, ""},
        {"answered-no", {"upgrade", "app"}, "no\n", 0, listing + "Proceed? [Y/n] cancelled\n", ""},
        {"not-installed", {"upgrade", "other"}, "", 1, "", "not installed: other\n"},
    };
    // Taken once, before the loop, so a lasting change made by one case also fails the cases after
    // it.
    const files before = payload_files();
    const std::string records_before = installed_list();
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result r = run(c.args, c.input);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(payload_files(), before);
        EXPECT_EQ(installed_list(), records_before);
    }
}

TEST_F(UpgradeCommand, InstallUpgradeAndUninstallLeaveAFreshRootEmpty) {
    // With app alone installed, nothing else holds on to its dependencies, so uninstalling it must
    // take base, new and nodig along.
    installed_then_republished({"app"});
    must({"upgrade", "app", "--yes"});
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "a2");
    must({"uninstall", "app", "--yes"});

    EXPECT_TRUE(payload_files().empty());
    EXPECT_EQ(installed_list(), "");
    std::vector<std::string> top;
    for (const fs::directory_entry& e : fs::directory_iterator(tree)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    // What remains is what the installer keeps for itself, with the record file present though it
    // lists nothing. An emptied bin, lib or share left behind would show up here.
    EXPECT_EQ(top, (std::vector<std::string>{".lock", "index.7z", "index.7z.sig", "installed.list", "packages"}));
}

}  // namespace
}  // namespace tessary::install
