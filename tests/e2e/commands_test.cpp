// The installer's commands end to end: repositories published with
// tessary-repo, served by nginx over TLS on loopback, and a fresh root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using testing::process_result;

// Text already as wide as the column is returned as it is; the comparison also keeps the unsigned
// subtraction from wrapping around.
std::string pad(const std::string& text, std::size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// A final newline ends the last line and does not begin an empty one: "a\nb\n" and "a\nb" both
// give two lines. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Each test gets new repositories, a new root and its own server. The order of the members
// matters: www comes before the repositories placed under it, root before tree, and web last, so
// the server is destroyed before the objects whose directories it serves. index_only is packed as
// variant "shared", so that an installer working on the shared tree accepts its index.
class EndToEnd : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    fs::path www = scratch.path() / "www";
    published_repo shared{www / "shared", scratch.path() / "stage-shared", "shared"};
    published_repo statik{www / "static", scratch.path() / "stage-static", "static"};
    published_repo index_only{www / "index-only", scratch.path() / "stage-index-only", "shared"};
    fs::path cdn = www / "cdn";
    installer_root root{scratch.path() / "root"};
    fs::path tree = root.tree("shared");
    std::unique_ptr<nginx_server> web;

    void SetUp() override {
        // The published_repo constructors make their own directories, but no object does so for
        // cdn.
        fs::create_directories(cdn);
        web = std::make_unique<nginx_server>(scratch.path() / "nginx",
                                             std::vector<nginx_location>{{"/shared/", shared.dir()},
                                                                         {"/static/", statik.dir()},
                                                                         {"/index-only/", index_only.dir()},
                                                                         {"/cdn/", cdn}});
    }

    // Needs the URL of the running server, so it can be called only after SetUp() has filled web.
    env_list shared_env() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/shared/")}}; }
    process_result run(std::vector<std::string> args) const { return root.run(std::move(args), shared_env()); }

    // The line installed.list holds for one archive: its name, a space, the SHA-256 of the
    // published file and a newline. Tests join these lines in the order of installation.
    std::string record(const published_repo& repo, const std::string& archive) const {
        return archive + " " + repo.sha256(archive) + "\n";
    }
    // A missing list reads as an empty one, so a tree that never had a package and one that lost
    // its last compare equal.
    std::string installed_list(const fs::path& t) const {
        return fs::exists(t / "installed.list") ? read_file(t / "installed.list") : "";
    }
};

TEST_F(EndToEnd, UpdateListAndPlanReadTheServedIndexWithoutDownloadingArchives) {
    const std::string zlib = shared.pack("zlib", "1.3.1", "2", {{"bin/zlib1.dll", "zlib 1.3.1"}}, {},
                                         "compression library");
    const std::string app = shared.pack("app", "2.0", "1", {{"bin/app.exe", "app 2.0"}}, {"zlib"});
    shared.index();

    const process_result updated = run({"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    EXPECT_EQ(updated.out, "");
    EXPECT_EQ(updated.err, "");
    EXPECT_EQ(read_file(tree / "index.7z"), read_file(shared.dir() / "index.7z"));
    EXPECT_EQ(read_file(tree / "index.7z.sig"), read_file(shared.dir() / "index.7z.sig"));

    const process_result available = run({"list", "--available"});
    ASSERT_EQ(available.exit_status, 0) << available.err;
    // Each column is as wide as its widest cell: "zlib" gives 4, while "version", "revision" and
    // "type" are set by their headings, 7, 8 and 4. The description comes last and is not padded.
    auto row = [](const std::string& n, const std::string& v, const std::string& r, const std::string& t,
                  const std::string& d) { return pad(n, 4) + "  " + pad(v, 7) + "  " + pad(r, 8) + "  " + pad(t, 4) + "  " + d; };
    std::vector<std::string> shown = lines_of(available.out);
    ASSERT_EQ(shown.size(), 3u) << available.out;
    EXPECT_EQ(shown[0], row("name", "version", "revision", "type", "description"));
    // Sorting leaves the heading in place and makes the check independent of the order in which
    // the packages are listed.
    std::sort(shown.begin() + 1, shown.end());
    // The type is "dll" because pack_dir() passes that artifact for every package.
    EXPECT_EQ(shown[1], row("app", "2.0", "1", "dll", ""));
    EXPECT_EQ(shown[2], row("zlib", "1.3.1", "2", "dll", "compression library"));

    const std::uintmax_t total = fs::file_size(shared.dir() / zlib) + fs::file_size(shared.dir() / app);
    const process_result plan = run({"plan", "app"});
    ASSERT_EQ(plan.exit_status, 0) << plan.err;
    // Everything before "Root:" is compared as a whole, so an extra archive would fail here as
    // well. The dependency zlib comes before app, though app alone was named.
    EXPECT_EQ(plan.out.substr(0, plan.out.find("Root:")),
              "Install order:\n  " + zlib + "\n  " + app + "\n\n");
    EXPECT_NE(plan.out.find("Root:         " + root.root().string() + "\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("Package:      app\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("To download:  2 archives, " + std::to_string(total) + " bytes\n"), std::string::npos)
        << plan.out;

    const process_result json = run({"plan", "app", "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    EXPECT_EQ(lines_of(json.out).size(), 1u);
    // The closing brace and newline are part of the match, which pins install_order as the last
    // key of the object.
    EXPECT_NE(json.out.find("\"install_order\":[\"" + zlib + "\",\"" + app + "\"]}\n"), std::string::npos)
        << json.out;

    // An unknown name must leave standard output empty, with the message on standard error, so a
    // script reading the plan gets no half result.
    const process_result unknown = run({"plan", "nosuchpackage"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_FALSE(unknown.err.empty());

    const process_result installed = run({"list"});
    EXPECT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_EQ(installed.out, "");

    // Only the index pair went over the wire; the plan counted, it did not fetch.
    EXPECT_EQ(web->request_count("/shared/index.7z"), 1u);
    EXPECT_EQ(web->request_count("/shared/" + zlib), 0u);
    EXPECT_EQ(web->request_count("/shared/" + app), 0u);
    // Passes for a missing list as well as for an empty one.
    EXPECT_FALSE(fs::exists(tree / "installed.list") && !installed_list(tree).empty());
}

// Follows one tree through install, repeated install, upgrade and uninstall. Each step starts from
// the state the one before it left, so the blocks cannot be reordered.
TEST_F(EndToEnd, InstallUpgradeAndUninstallFollowTheRepository) {
    const std::string zlib1 = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib one"}});
    const std::string app1 = shared.pack("app", "2.0", "1",
                                         {{"bin/app.exe", "app 2.0"}, {"share/app/readme.txt", "read me"}}, {"zlib"});
    shared.index();

    const process_result installed = run({"install", "app", "--yes"});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("Install order:\n  " + zlib1 + "\n  " + app1 + "\n"), std::string::npos);
    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "zlib one");
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "app 2.0");
    EXPECT_EQ(read_file(tree / "share/app/readme.txt"), "read me");
    // The archive's own description files must not end up among the installed files.
    EXPECT_FALSE(fs::exists(tree / "meta-files.txt"));
    EXPECT_FALSE(fs::exists(tree / "meta-info.json"));
    // The list keeps the order of installation, so the dependency stands first.
    EXPECT_EQ(installed_list(tree), record(shared, zlib1) + record(shared, app1));
    // The downloaded archive stays in the tree, byte for byte as published.
    EXPECT_EQ(read_file(tree / "packages" / app1), read_file(shared.dir() / app1));
    EXPECT_TRUE(temporary_files(tree).empty());
    EXPECT_EQ(run({"list"}).out, zlib1 + "\n" + app1 + "\n");

    // Installed already: asked, nothing fetched, the list is unchanged.
    const process_result again = root.run({"install", "app"}, shared_env(), "y\n");
    EXPECT_EQ(again.exit_status, 0) << again.err;
    // The count is still the 1 from the first install; a second download would make it 2.
    EXPECT_EQ(web->request_count("/shared/" + app1), 1u);
    EXPECT_EQ(installed_list(tree), record(shared, zlib1) + record(shared, app1));

    // A new release of both; the readme is gone from the new app. With two
    // releases in the index, the package is named with its version.
    const std::string zlib2 = shared.pack("zlib", "1.3.2", "1", {{"bin/zlib1.dll", "zlib two"}});
    // The dependency names its version because both zlib releases stay in the repository, pack()
    // having added the new one beside the old.
    const std::string app2 = shared.pack("app", "2.1", "1", {{"bin/app.exe", "app 2.1"}}, {"zlib@1.3.2"});
    shared.index();
    // Whatever index the tree holds up to here was fetched before the new releases were published.
    ASSERT_EQ(run({"update"}).exit_status, 0);

    const process_result upgraded = run({"upgrade", "app@2.1", "--yes"});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
    // The preview names app before zlib in both halves, yet installed.list further down records
    // zlib first, so the printed order is not the order of the records.
    EXPECT_NE(upgraded.out.find("Upgrade in shared  (" + tree.string() + "):\n  remove:\n    " + app1 + "\n    " +
                                zlib1 + "\n  install:\n    " + app2 + "\n    " + zlib2 + "\n"),
              std::string::npos)
        << upgraded.out;
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "app 2.1");
    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "zlib two");
    EXPECT_FALSE(fs::exists(tree / "share")) << "files only the old release had are removed";
    EXPECT_EQ(installed_list(tree), record(shared, zlib2) + record(shared, app2));

    // Repeating the same request must find everything in place, say so and still count as success.
    const process_result second = run({"upgrade", "app@2.1", "--yes"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, "nothing to upgrade\n");

    const process_result removed = run({"uninstall", "app@2.1", "--yes"});
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // zlib goes along with app although only app was named, and the dependent package is listed
    // before its dependency.
    EXPECT_EQ(removed.out.rfind("Uninstall from shared  (" + tree.string() + "):\n  " + app2 + "\n  " + zlib2 + "\n", 0),
              0u)
        << removed.out;
    // The directory goes too once its last file is removed.
    EXPECT_FALSE(fs::exists(tree / "bin"));
    EXPECT_EQ(installed_list(tree), "");
    EXPECT_EQ(run({"list"}).out, "");
    // What remains is the tree's own bookkeeping.
    for (const auto& e : fs::directory_iterator(tree)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "packages" || name == "index.7z" || name == "index.7z.sig" || name == ".lock" ||
                    name == "installed.list")
            << name;
    }
}

// The same package name, version and revision exist in both variants, so the two archives have the
// same file name and only the tree, the URL and the content tell them apart.
TEST_F(EndToEnd, BothVariantsLiveSideBySideInOneRoot) {
    const std::string shared_zlib = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "shared zlib"}});
    const std::string static_zlib = statik.pack("zlib", "1.3.1", "1", {{"lib/libz.a", "static zlib"}});
    shared.index();
    statik.index();
    // Each variant has its own variable here; the option --vstatic then selects which repository
    // and which tree a command works on.
    const env_list both{{"TESSARY_REPO_URL_SHARED", web->url("/shared/")},
                        {"TESSARY_REPO_URL_STATIC", web->url("/static/")}};
    const fs::path static_tree = root.tree("static");

    const process_result s = root.run({"install", "zlib", "--yes"}, both);
    ASSERT_EQ(s.exit_status, 0) << s.err;
    const process_result t = root.run({"install", "zlib", "--yes", "--vstatic"}, both);
    ASSERT_EQ(t.exit_status, 0) << t.err;

    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "shared zlib");
    EXPECT_EQ(read_file(static_tree / "lib/libz.a"), "static zlib");
    // Neither tree may receive files of the other: bin belongs to the shared package, lib to the
    // static one.
    EXPECT_FALSE(fs::exists(tree / "lib"));
    EXPECT_FALSE(fs::exists(static_tree / "bin"));
    EXPECT_EQ(installed_list(tree), record(shared, shared_zlib));
    EXPECT_EQ(installed_list(static_tree), record(statik, static_zlib));
    // With equal archive names, the path in the request shows that each variant was fetched from
    // its own repository, once.
    EXPECT_EQ(web->request_count("/shared/" + shared_zlib), 1u);
    EXPECT_EQ(web->request_count("/static/" + static_zlib), 1u);

    // One variable for both variants hands the static tree a shared index: refused, nothing replaced.
    const std::string static_index = read_file(static_tree / "index.7z");
    // Only the general variable is given; installer_environment() unsets the two for single
    // variants, so this URL is the one that counts.
    const process_result crossed =
        root.run({"update", "--vstatic"}, {{"TESSARY_REPO_URL", web->url("/shared/")}});
    EXPECT_EQ(crossed.exit_status, 20);
    EXPECT_EQ(crossed.err, "fetched index variant 'shared' does not match 'static'; not writing local index\n");
    EXPECT_EQ(read_file(static_tree / "index.7z"), static_index);

    // Removing the package from one tree must leave the package of the same name in the other
    // untouched, both its files and its record.
    const process_result gone = root.run({"uninstall", "zlib", "--yes", "--vstatic"}, both);
    ASSERT_EQ(gone.exit_status, 0) << gone.err;
    EXPECT_FALSE(fs::exists(static_tree / "lib"));
    EXPECT_EQ(installed_list(static_tree), "");
    EXPECT_EQ(read_file(tree / "bin/zlib1.dll"), "shared zlib");
    EXPECT_EQ(root.run({"list"}, both).out, shared_zlib + "\n");
}

// Covers where archives are downloaded from: first the base URL written in the index, then the
// location given by --repo. The index itself comes from /index-only/ both times.
TEST_F(EndToEnd, ArchivesComeFromTheIndexBaseUrlUnlessRepoIsGiven) {
    const std::string zlib = index_only.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib"}});
    const std::string app = index_only.pack("app", "1.0", "1", {{"bin/app.exe", "app"}}, {"zlib"});
    // Indexing has to come before the move below, since afterwards this directory holds no
    // archives.
    index_only.index(web->url("/cdn/"));
    // The archives live only at the second location.
    for (const std::string& a : {zlib, app}) {
        fs::copy_file(index_only.dir() / a, cdn / a);
        fs::remove(index_only.dir() / a);
    }
    const env_list env{{"TESSARY_REPO_URL_SHARED", web->url("/index-only/")}};

    const process_result r = root.run({"install", "app", "--yes"}, env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(tree / "bin/app.exe"), "app");
    EXPECT_EQ(web->request_count("/cdn/" + zlib), 1u);
    EXPECT_EQ(web->request_count("/cdn/" + app), 1u);
    // No request for the archive at the index's own location, so the base URL was used at once and
    // not as a second try.
    EXPECT_EQ(web->request_count("/index-only/" + app), 0u);

    // An explicit --repo wins over the index's base_url, and there the archives are missing.
    installer_root other(scratch.path() / "other-root");
    // No environment is passed, so no repository variable is set and --repo is the only location
    // given.
    const process_result explicit_repo = other.run({"install", "app", "--yes", "--repo=" + web->url("/index-only/")});
    EXPECT_EQ(explicit_repo.exit_status, 20);
    EXPECT_EQ(explicit_repo.err, "HTTP 404\n");
    // zlib is first in the install order, so its 404 is the error that stops the command.
    EXPECT_EQ(web->request_count("/index-only/" + zlib), 1u);
    EXPECT_FALSE(fs::exists(other.tree() / "installed.list") && !installed_list(other.tree()).empty());
    // The failed download must leave neither a record nor a temporary file behind.
    EXPECT_TRUE(temporary_files(other.tree()).empty());
}

}  // namespace
}  // namespace tessary::install::e2e
