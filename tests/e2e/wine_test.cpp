// The Windows build end to end: its installer (trusting the test key) run
// under Wine against nginx over TLS on loopback, in a root whose path holds
// non-ASCII characters. The installer trusts the test CA only through the
// prefix's ROOT store, where add_root_ca.exe puts it; SSL_CERT_FILE is unset.
// scripts/test-windows builds and runs this program with TESSARY_WINE (the
// loader), WINEPREFIX and TESSARY_WINDOWS_BUILD (the Windows build directory).
#include <gtest/gtest.h>

#include <cstdlib>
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

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// How a program under Wine sees a path of this machine: drive Z: is "/".
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

class WineEndToEnd : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    published_repo shared{scratch.path() / "www" / "shared", scratch.path() / "stage", "shared"};
    fs::path root = scratch.path() / "Zoë root";
    fs::path tree = root / "shared";
    fs::path exe;
    std::unique_ptr<nginx_server> web;

    void SetUp() override {
        fs::create_directories(root);
        exe = testing::copy_executable_to(fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" /
                                               "tessary-install-testkey.exe",
                                           root);
        web = std::make_unique<nginx_server>(scratch.path() / "nginx",
                                             std::vector<nginx_location>{{"/shared/", shared.dir()}});
    }

    process_result wine(std::vector<std::string> args, const std::string& input = "") const {
        testing::process_options options;
        options.input = input;
        options.environment = {{"SSL_CERT_FILE", std::nullopt},
                               {"SSL_CERT_DIR", std::nullopt},
                               {"TESSARY_REPO_URL", std::nullopt},
                               {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"TESSARY_REPO_URL_SHARED", web->url("/shared/")},
                               {"WINEDEBUG", "-all"}};
        options.timeout = std::chrono::milliseconds(120000);
        args.insert(args.begin(), required_env("TESSARY_WINE"));
        process_result r = testing::run_process(args, options);
        // The console streams are in text mode: every line must end in CR LF.
        r.out = testing::crlf_to_lf(r.out).value_or("a line without CR LF:\n" + r.out);
        r.err = testing::crlf_to_lf(r.err).value_or("a line without CR LF:\n" + r.err);
        return r;
    }
    process_result run(std::vector<std::string> args, const std::string& input = "") const {
        args.insert(args.begin(), exe.string());
        return wine(std::move(args), input);
    }
    void trust_test_ca() const {
        const fs::path helper = fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" / "add_root_ca.exe";
        const process_result added = wine({helper.string(), windows_path(e2e_ca_file())});
        ASSERT_EQ(added.exit_status, 0) << added.err;
    }
    std::string record(const std::string& archive) const { return archive + " " + shared.sha256(archive) + "\r\n"; }
};

TEST_F(WineEndToEnd, EveryCommandInARootWithANonAsciiPath) {
    const std::string zlib = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
    const std::string big = shared.pack("big", "1.0", "1", {{"lib/big.bin", noise(2'000'000, 3)}});
    const std::string app = shared.pack("app", "2.0", "1", {{"bin/app.exe", "app 2.0"}, {"share/app/a.txt", "a"}},
                                        {"zlib", "big"});
    shared.index();

    // The CA is new to this run: until the ROOT store holds it, the server is not trusted.
    const process_result untrusted = run({"update"});
    EXPECT_EQ(untrusted.exit_status, 20);
    EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
    trust_test_ca();

    const process_result updated = run({"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    EXPECT_EQ(read_file(tree / "index.7z"), read_file(shared.dir() / "index.7z"));

    const process_result available = run({"list", "--available"});
    ASSERT_EQ(available.exit_status, 0) << available.err;
    EXPECT_NE(available.out.find("\nzlib  1.3.1"), std::string::npos) << available.out;

    const process_result plan = run({"plan", "app"});
    ASSERT_EQ(plan.exit_status, 0) << plan.err;
    EXPECT_NE(plan.out.find("Root:         " + windows_path(root) + "\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("Tree:         shared  (" + windows_path(tree) + ")\n"), std::string::npos)
        << plan.out;

    std::string escaped;  // each backslash written as \\ in the JSON
    for (const char c : windows_path(root)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const process_result json = run({"plan", "app", "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    EXPECT_NE(json.out.find("\"" + escaped + "\""), std::string::npos) << json.out;

    // The answer to the prompt comes as a Windows console line would, with CR LF.
    const process_result installed = run({"install", "app", "--connections=3"}, "y\r\n");
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("Proceed? [Y/n] "), std::string::npos) << installed.out;
    EXPECT_EQ(read_file(tree / "bin" / "app.exe"), "app 2.0");
    EXPECT_EQ(read_file(tree / "share" / "app" / "a.txt"), "a");
    EXPECT_EQ(read_file(tree / "lib" / "big.bin").size(), 2'000'000u);
    const std::string list_file = read_file(tree / "installed.list");
    for (const std::string& archive : {zlib, big, app}) {
        EXPECT_NE(list_file.find(record(archive)), std::string::npos) << list_file;
    }

    const process_result listed = run({"list"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("app"), std::string::npos) << listed.out;

    const std::string app2 = shared.pack("app", "2.1", "1", {{"bin/app.exe", "app 2.1"}}, {"zlib", "big"});
    shared.index();
    ASSERT_EQ(run({"update"}).exit_status, 0);
    const process_result upgraded = run({"upgrade", "app@2.1", "-y"});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
    EXPECT_NE(upgraded.out.find("Upgrade in shared  (" + windows_path(tree) + "):\n"), std::string::npos)
        << upgraded.out;
    EXPECT_EQ(read_file(tree / "bin" / "app.exe"), "app 2.1");
    EXPECT_FALSE(fs::exists(tree / "share")) << "files only the old release had are removed";
    EXPECT_NE(read_file(tree / "installed.list").find(record(app2)), std::string::npos);

    const process_result removed = run({"uninstall", "app@2.1", "-y"});
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_EQ(removed.out.rfind("Uninstall from shared  (" + windows_path(tree) + "):\n", 0), 0u) << removed.out;
    EXPECT_FALSE(fs::exists(tree / "bin" / "app.exe"));
    EXPECT_EQ(read_file(tree / "installed.list").find("app-"), std::string::npos);
}

}  // namespace
}  // namespace tessary::install::e2e
