// The Windows build end to end: its installer (trusting the test key) run
// under Wine against nginx over TLS on loopback, in a root whose path holds
// non-ASCII characters. The installer trusts the test CA only through the
// prefix's ROOT store, where add_root_ca.exe puts it; SSL_CERT_FILE is unset.
// scripts/test-windows builds and runs this program with TESSARY_WINE (the
// loader), WINEPREFIX and TESSARY_WINDOWS_BUILD (the Windows build directory).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index/trust_statement.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/e2e/proxy_server.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/test_keys.hpp"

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

    process_result wine(std::vector<std::string> args, const std::string& input = "",
                        const env_list& extra = {}) const {
        testing::process_options options;
        options.input = input;
        options.environment = {{"SSL_CERT_FILE", std::nullopt},
                               {"SSL_CERT_DIR", std::nullopt},
                               {"TESSARY_REPO_URL", std::nullopt},
                               {"TESSARY_REPO_URL_STATIC", std::nullopt},
                               {"TESSARY_REPO_URL_SHARED", web->url("/shared/")},
                               {"WINEDEBUG", "-all"}};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.timeout = std::chrono::milliseconds(120000);
        args.insert(args.begin(), required_env("TESSARY_WINE"));
        process_result r = testing::run_process(args, options);
        // The console streams are in text mode: every line must end in CR LF.
        r.out = testing::crlf_to_lf(r.out).value_or("a line without CR LF:\n" + r.out);
        r.err = testing::crlf_to_lf(r.err).value_or("a line without CR LF:\n" + r.err);
        return r;
    }
    process_result run(std::vector<std::string> args, const std::string& input = "",
                       const env_list& extra = {}) const {
        args.insert(args.begin(), exe.string());
        return wine(std::move(args), input, extra);
    }
    void trust_test_ca() const {
        const fs::path helper = fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" / "add_root_ca.exe";
        const process_result added = wine({helper.string(), windows_path(e2e_ca_file())});
        ASSERT_EQ(added.exit_status, 0) << added.err;
    }
    std::string record(const std::string& archive) const { return archive + " " + shared.sha256(archive) + "\r\n"; }
    fs::path windows_build_file(const std::string& name) const {
        return fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" / name;
    }
};

// Another Windows program holding a file (tests/e2e/hold_file.cpp) in the
// installer's prefix, from when it says so until the object goes.
class held_file {
public:
    held_file(const fs::path& helper, const std::string& mode, const fs::path& file, const fs::path& work)
        : release_(work / "release"),
          holder_({required_env("TESSARY_WINE"), helper.string(), mode, windows_path(file), windows_path(release_)},
                  {{"WINEDEBUG", "-all"}}, work) {
        EXPECT_TRUE(wait_for([&] { return holder_.out().find("held") != std::string::npos || !holder_.running(); },
                             std::chrono::milliseconds(60000)));
        EXPECT_NE(holder_.out().find("held"), std::string::npos) << holder_.err();
    }
    ~held_file() { let_go(); }
    void let_go() {
        if (!fs::exists(release_)) fixture7z::write_file(release_, "");
        EXPECT_EQ(holder_.wait(std::chrono::seconds(60)), 0) << holder_.err();
    }

private:
    fs::path release_;
    background_run holder_;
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

// The .exe follows the repository's trust statements as the Linux build
// does: rotations it missed in one update, and refusals of a retired key,
// too few root keys, an older statement and an expired one; a pair a killed
// update left half renamed is completed by the next command.
TEST_F(WineEndToEnd, TrustStatementsAreFollowedAndRefusedAsOnLinux) {
    const std::string zlib = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
    shared.index();
    trust_test_ca();
    ASSERT_EQ(run({"update"}).exit_status, 0);
    ASSERT_EQ(web->requests("/shared/trust-2.json").size(), 1u);
    EXPECT_EQ(web->requests("/shared/trust-2.json")[0].status, 404);

    const fs::path keys = scratch.path() / "keys";
    const fs::path root1 = make_key_pair(keys, "root1"), root2 = make_key_pair(keys, "root2");
    const fs::path index2 = make_key_pair(keys, "index2"), index3 = make_key_pair(keys, "index3");
    shared.trust({public_half(root1), public_half(root2)}, 2, public_half(index2), {signing_key(), root1, root2});
    shared.trust({public_half(root1), public_half(root2)}, 2, public_half(index3), {root1, root2});
    shared.trust({public_half(root2)}, 1, public_half(index3), {root1, root2});
    shared.sign_index_with(index3);
    shared.index();
    const process_result followed = run({"update"});
    ASSERT_EQ(followed.exit_status, 0) << followed.err;
    EXPECT_EQ(read_file(tree / "packages" / ".index-trust"), read_file(shared.dir() / "trust-4.json"));
    ASSERT_EQ(run({"install", "zlib", "-y"}).exit_status, 0);

    const auto as_test_key = [](const fs::path& file) { return testing::test_key::from_private_pem(file); };
    const testing::test_key first = as_test_key(root1), second = as_test_key(root2);
    const std::string next_url = web->url("/shared/trust-5.json");
    struct refused_case {
        const char* name;
        std::function<void()> publish;
        std::string err;
    };
    const refused_case cases[] = {
        {"retired-key-statements-hidden",
         [&] {
             for (int v = 2; v <= 4; ++v) fs::rename(shared.dir() / trust_statement_name(v), scratch.path() / trust_statement_name(v));
             shared.sign_index_with(index2);
             shared.index("", {}, {}, false);
         },
         "index signature rejected\n"},
        {"older-statement-served",
         [&] {
             for (int v = 2; v <= 4; ++v) fs::rename(scratch.path() / trust_statement_name(v), shared.dir() / trust_statement_name(v));
             fs::copy_file(shared.dir() / "trust-4.json", shared.dir() / "trust-5.json");
             fs::copy_file(shared.dir() / "trust-4.json.sig", shared.dir() / "trust-5.json.sig");
         },
         "trust statement 5 is refused: it is version 4: " + next_url + "\n"},
        {"one-of-two-root-keys",
         [&] {
             const std::string statement = testing::statement_document(5, {&first, &second}, 2, as_test_key(index2));
             fixture7z::write_file(shared.dir() / "trust-5.json", statement);
             fixture7z::write_file(shared.dir() / "trust-5.json.sig", testing::statement_signatures(statement, {&second}));
         },
         "trust statement 5 is not signed by enough of its own root keys (1 of 2): " + next_url + "\n"},
        {"expired",
         [&] {
             fs::remove(shared.dir() / "trust-5.json");
             fs::remove(shared.dir() / "trust-5.json.sig");
             shared.trust({public_half(root2)}, 1, public_half(index2), {root2}, {"--expires-in", "1"},
                          {{"SOURCE_DATE_EPOCH", "1000000000"}});
         },
         "trust statement 5 expired on 2001-09-10T01:46:40Z; no new index is accepted until the repository "
         "publishes a newer one: " + next_url + "\n"},
    };
    // What Wine itself may say when its server is slow to answer a process
    // that is ending (seen once under load) is no part of the installer's output.
    const auto installer_lines = [](std::string err) {
        const std::size_t wine_said = err.find("\nwine client error:");
        if (wine_said != std::string::npos) err.erase(wine_said + 1);
        return err;
    };
    const std::string kept = read_file(tree / "index.7z");
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        const process_result refused = run({"update"});
        EXPECT_EQ(refused.exit_status, 20);
        EXPECT_EQ(installer_lines(refused.err), c.err);
        EXPECT_EQ(read_file(tree / "index.7z"), kept);
    }

    // What a kill between the pair's renames leaves: the new archive in
    // place, its signature under the temporary name.
    shared.trust({public_half(root2)}, 1, public_half(index2), {root2});
    shared.pack("curl", "8.0", "1", {{"bin/curl.exe", "curl"}});
    shared.index();
    fs::copy_file(shared.dir() / "trust-6.json", tree / "packages" / ".index-trust", fs::copy_options::overwrite_existing);
    fixture7z::write_file(tree / "packages" / ".index-keys",
                          as_test_key(index2).hex_public() + "\r\n" + as_test_key(index3).hex_public() + "\r\n");
    fs::copy_file(shared.dir() / "index.7z", tree / "index.7z", fs::copy_options::overwrite_existing);
    fs::copy_file(shared.dir() / "index.7z.sig", tree / "index.7z.sig.tmp");
    const process_result finished = run({"list", "--available"});
    ASSERT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_NE(finished.out.find("\ncurl "), std::string::npos) << finished.out;
    EXPECT_EQ(read_file(tree / "index.7z.sig"), read_file(shared.dir() / "index.7z.sig"));
    EXPECT_FALSE(fs::exists(tree / "index.7z.sig.tmp"));
}

// Windows drops a name made of dots and spaces, so ".../index.7z.sig" is the
// tree's own signature there: the entry is refused like "index.7z.sig".
TEST_F(WineEndToEnd, AnEntryBehindANameWindowsDropsCannotReachTheBookkeeping) {
    const fs::path dir = shared.dir();
    const std::string archive = "dots-1.0-1.7z";
    ASSERT_TRUE(fixture7z::make_7z_from_files(
        dir / archive,
        {{"bin/dots.txt", "dots"}, {".../index.7z.sig", "not a signature"}, {"meta-files.txt", "bin/dots.txt\n"}}));
    ASSERT_TRUE(fixture7z::make_signed_index(
        dir, R"({"schema_version":1,"variant":"shared","base_url":"","archives":[{"path":")" + archive +
                 R"(","name":"dots","artifact":"dll","version":"1.0","revision":1,"description":"","size":)" +
                 std::to_string(fs::file_size(dir / archive)) + R"(,"sha256":")" + shared.sha256(archive) +
                 R"(","meta_deps":{"archives":[]},"meta_alldeps":{"archives":[]}}]})"));
    trust_test_ca();
    const process_result installed = run({"install", "dots", "--yes"});
    EXPECT_EQ(installed.exit_status, 1);
    EXPECT_EQ(installed.err, "refusing entry that names the tree's bookkeeping: .../index.7z.sig\n");
    EXPECT_EQ(read_file(tree / "index.7z.sig"), read_file(dir / "index.7z.sig"));
    EXPECT_EQ(read_file(tree / "installed.list"), "");
}

// A company that inspects TLS hands out its root for the ROOT store and its
// intermediate for the CA store; its servers may send the leaf alone.
TEST_F(WineEndToEnd, AnIntermediateOfTheCaStoreCompletesTheChain) {
    shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
    shared.index();
    nginx_server chained(scratch.path() / "chained", {{"/shared/", shared.dir()}},
                         certificate::leaf_without_intermediate);
    const fs::path helper = fs::path(required_env("TESSARY_WINDOWS_BUILD")) / "tests" / "add_root_ca.exe";
    const std::string repo = "--repo=" + chained.url("/shared/");

    ASSERT_EQ(wine({helper.string(), windows_path(e2e_chain_root_file())}).exit_status, 0);
    const process_result missing = run({"update", repo});
    EXPECT_EQ(missing.exit_status, 20);
    EXPECT_NE(missing.err.find("certificate verify failed"), std::string::npos) << missing.err;

    ASSERT_EQ(wine({helper.string(), windows_path(e2e_chain_intermediate_file()), "CA"}).exit_status, 0);
    const process_result completed = run({"update", repo});
    EXPECT_EQ(completed.exit_status, 0) << completed.err;
}

// The proxy variables as a Windows process sees them (one variable whatever
// the letter case), every other one unset.
env_list proxy_variables(const std::optional<std::string>& https_proxy, const std::optional<std::string>& no_proxy = {}) {
    return {{"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
            {"no_proxy", std::nullopt},    {"HTTPS_PROXY", https_proxy},  {"NO_PROXY", no_proxy}};
}

// The current user's Internet Options proxy in the prefix's registry, put
// back to "no proxy" when the test ends.
class internet_options_proxy {
public:
    explicit internet_options_proxy(std::function<process_result(std::vector<std::string>)> wine)
        : wine_(std::move(wine)) {}
    ~internet_options_proxy() { set("ProxyEnable", "REG_DWORD", "0"); }
    void set(const std::string& name, const std::string& type, const std::string& value) {
        const process_result r = wine_({"reg", "add", key, "/v", name, "/t", type, "/d", value, "/f"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // The next program must read this value, never the one an earlier
        // test left: wait until the registry shows it.
        const std::string shown = "    " + (type == "REG_DWORD" ? "0x" + value : value) + "\n";
        EXPECT_TRUE(wait_for([&] {
            const process_result q = wine_({"reg", "query", key, "/v", name});
            return q.exit_status == 0 && q.out.find(shown) != std::string::npos;
        })) << name << " never showed " << value;
    }

private:
    static constexpr const char* key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    std::function<process_result(std::vector<std::string>)> wine_;
};

TEST_F(WineEndToEnd, ThroughAProxyFromTheEnvironmentOrTheInternetOptions) {
    const std::string zlib = shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
    const std::string app = shared.pack("app", "2.0", "1", {{"bin/app.exe", "app 2.0"}}, {"zlib"});
    shared.index();
    trust_test_ca();
    const std::string origin = "127.0.0.1:" + std::to_string(web->port());
    proxy_server guarded(scratch.path() / "guarded", proxy_options{std::pair{"builder", "s3cret"}, {}});

    const process_result updated = run({"update"}, "", proxy_variables(guarded.url("builder", "s3cret")));
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    EXPECT_TRUE(wait_for([&] { return guarded.connects(origin) >= 2; })) << guarded.log();
    const process_result refused = run({"update"}, "", proxy_variables(guarded.url("builder", "wrong")));
    EXPECT_EQ(refused.exit_status, 20);
    EXPECT_EQ(refused.err, "proxy " + guarded.url() + " refused CONNECT to " + origin + ": 401 Unauthorized\n");

    // No variable: the Internet Options proxy, with its bypass list.
    proxy_server open_proxy(scratch.path() / "open");
    internet_options_proxy options([this](std::vector<std::string> args) { return wine(std::move(args)); });
    options.set("ProxyServer", "REG_SZ", "http=127.0.0.1:1;https=127.0.0.1:" + std::to_string(open_proxy.port()));
    options.set("ProxyOverride", "REG_SZ", "<local>");
    options.set("ProxyEnable", "REG_DWORD", "1");
    const process_result installed = run({"install", "app", "--yes"}, "y\r\n", proxy_variables(std::nullopt));
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(read_file(tree / "bin" / "app.exe"), "app 2.0");
    EXPECT_TRUE(wait_for([&] { return open_proxy.connects(origin) >= 1; })) << open_proxy.log();
    const std::size_t through = open_proxy.connects(origin);

    options.set("ProxyOverride", "REG_SZ", "*.example;127.0.0.*");
    const process_result bypassed = run({"update"}, "", proxy_variables(std::nullopt));
    EXPECT_EQ(bypassed.exit_status, 0) << bypassed.err;
    EXPECT_EQ(open_proxy.connects(origin), through);
    // A variable wins over the setting, and NO_PROXY applies to it.
    const std::string nowhere = "http://127.0.0.1:1";
    const process_result direct = run({"update"}, "", proxy_variables(nowhere, "127.0.0.1"));
    EXPECT_EQ(direct.exit_status, 0) << direct.err;
    const process_result unreachable = run({"update"}, "", proxy_variables(nowhere));
    EXPECT_EQ(unreachable.exit_status, 20);
    EXPECT_EQ(unreachable.err.rfind("cannot reach proxy " + nowhere + ": connect: ", 0), 0u) << unreachable.err;
}

// An Internet Options proxy whose password holds "://" or '/' unescaped:
// the credentials reach the proxy whole, and a refusal names the proxy by
// its host and port alone.
TEST_F(WineEndToEnd, InternetOptionsCredentialsWithUnescapedDelimiters) {
    shared.pack("zlib", "1.3.1", "1", {{"bin/zlib1.dll", "zlib 1.3.1"}});
    shared.index();
    trust_test_ca();
    const std::string origin = "127.0.0.1:" + std::to_string(web->port());
    testing::connect_proxy guarded;
    const std::string at_proxy = "@127.0.0.1:" + std::to_string(guarded.port());
    internet_options_proxy options([this](std::vector<std::string> args) { return wine(std::move(args)); });
    // Earlier tests in this prefix may have left 127.0.0.1 in the bypass list.
    options.set("ProxyOverride", "REG_SZ", "<local>");
    options.set("ProxyEnable", "REG_DWORD", "1");
    for (const testing::awkward_credentials& c : testing::credentials_with_unescaped_delimiters) {
        SCOPED_TRACE(c.written);
        guarded.require_authorization(c.authorization);
        options.set("ProxyServer", "REG_SZ", c.written + at_proxy);
        const process_result updated = run({"update"}, "", proxy_variables(std::nullopt));
        EXPECT_EQ(updated.exit_status, 0) << updated.err;
        options.set("ProxyServer", "REG_SZ", c.wrong + at_proxy);
        const process_result refused = run({"update"}, "", proxy_variables(std::nullopt));
        EXPECT_EQ(refused.exit_status, 20);
        EXPECT_EQ(refused.err, "proxy " + guarded.url() + " refused CONNECT to " + origin +
                                   ": 407 Proxy Authentication Required\n");
    }
    // Per credentials: a tunnel each for index.7z, its signature and the
    // probe for a trust statement, and the refused one.
    EXPECT_EQ(guarded.requests().size(), 8u);
}

// A held file goes aside (Windows lets a mapped program be renamed) so an
// upgrade or an uninstall goes through; a file that cannot even be renamed
// stops the uninstall, naming it, with the records true.
TEST_F(WineEndToEnd, FilesAnotherProgramHoldsAreSetAsideOrNamed) {
    const fs::path helper = windows_build_file("hold_file.exe");
    const std::string program = read_file(helper);  // a real image the holder can map
    shared.pack("tool", "1.0", "1", {{"bin/tool.exe", program}, {"share/tool/readme.txt", "1.0"}});
    shared.index();
    trust_test_ca();
    ASSERT_EQ(run({"update"}).exit_status, 0);
    const process_result installed = run({"install", "tool", "-y"});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    const std::string tool11 =
        shared.pack("tool", "1.1", "1", {{"bin/tool.exe", program}, {"share/tool/readme.txt", "1.1"}});
    shared.index();
    ASSERT_EQ(run({"update"}).exit_status, 0);

    const fs::path aside = tree / "packages" / ".aside";
    auto set_aside = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(aside)) found.push_back(entry.path().filename().string());
        return found;
    };
    {
        held_file running(helper, "image", tree / "bin" / "tool.exe", scratch.path() / "hold1");
        const process_result upgraded = run({"upgrade", "tool@1.1", "-y"});
        ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
        EXPECT_EQ(read_file(tree / "share" / "tool" / "readme.txt"), "1.1");
        EXPECT_EQ(read_file(tree / "bin" / "tool.exe"), program);
        ASSERT_EQ(set_aside().size(), 1u);
        EXPECT_TRUE(set_aside()[0].ends_with(".tool.exe")) << set_aside()[0];
        EXPECT_NE(read_file(tree / "installed.list").find(record(tool11)), std::string::npos);

        // Opened without sharing delete access: it cannot be renamed either.
        held_file open(helper, "open", tree / "share" / "tool" / "readme.txt", scratch.path() / "hold2");
        const process_result refused = run({"uninstall", "tool@1.1", "-y"});
        EXPECT_EQ(refused.exit_status, 1) << refused.out;
        EXPECT_EQ(refused.err, "cannot remove " + windows_path(tree / "share" / "tool" / "readme.txt") +
                                   ": another program is using it\n");
        EXPECT_EQ(read_file(tree / "share" / "tool" / "readme.txt"), "1.1");
        EXPECT_EQ(read_file(tree / "installed.list").find("tool-"), std::string::npos)
            << "its removal began: it is no longer installed";
    }

    // Once let go, the next run clears what was set aside.
    const process_result again = run({"install", "tool@1.1", "-y"});
    ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(read_file(tree / "bin" / "tool.exe"), program);

    held_file running(helper, "image", tree / "bin" / "tool.exe", scratch.path() / "hold3");
    const process_result removed = run({"uninstall", "tool@1.1", "-y"});
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(tree / "bin" / "tool.exe"));
    EXPECT_FALSE(fs::exists(tree / "share"));
    EXPECT_EQ(set_aside().size(), 1u);
}

// Paths past the 260 characters Windows allows a path without its long
// form: toolchains nest deeply (files far below the root), and a root can
// itself lie far from the drive (every bookkeeping file, the cached archives,
// the index and the lock then have long paths too).
struct long_path_case {
    const char* name;
    std::size_t root_length;  // at least this many characters in the root, as Windows spells it
    std::size_t depth;        // of the folder holding the package's files, below the tree
};

class WineLongPaths : public WineEndToEnd, public ::testing::WithParamInterface<long_path_case> {};

TEST_P(WineLongPaths, InstallListUpgradeAndUninstall) {
    if (windows_path(root).size() < GetParam().root_length) {
        fs::path far = root;
        while (windows_path(far).size() < GetParam().root_length) far /= "a-folder-far-from-the-drive";
        root = far;
        tree = root / "shared";
        exe = testing::copy_executable_to(exe, root);
    }
    std::string deep = "include";
    while (deep.size() < GetParam().depth) deep += "/nested-folder-of-headers";
    const std::string first = deep + "/first-header-with-a-long-name.hpp";
    const std::string second = deep + "/second-header-with-a-long-name.hpp";
    shared.pack("deep", "1.0", "1", {{first, "1.0"}, {second, "only in 1.0"}});
    shared.index();
    trust_test_ca();
    const process_result updated = run({"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    const process_result installed = run({"install", "deep", "-y"});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(read_file(tree / first), "1.0");
    EXPECT_EQ(read_file(tree / second), "only in 1.0");
    const process_result listed = run({"list"});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("deep"), std::string::npos) << listed.out;

    // What an earlier run set aside, and nothing holds any more, the next
    // run finds by listing its folder and removes.
    const fs::path aside = tree / "packages" / ".aside";
    fixture7z::write_file(aside / "1.0.first-header-with-a-long-name.hpp", "let go");

    const std::string deep11 = shared.pack("deep", "1.1", "1", {{first, "1.1"}});
    shared.index();
    ASSERT_EQ(run({"update"}).exit_status, 0);
    const process_result upgraded = run({"upgrade", "deep@1.1", "-y"});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.out << upgraded.err;
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(read_file(tree / first), "1.1");
    EXPECT_FALSE(fs::exists(tree / second));
    EXPECT_NE(read_file(tree / "installed.list").find(record(deep11)), std::string::npos);

    const process_result removed = run({"uninstall", "deep@1.1", "-y"});
    ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(tree / "include")) << "emptied folders go too";
    EXPECT_EQ(read_file(tree / "installed.list").find("deep-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, WineLongPaths,
                         ::testing::Values(long_path_case{"FilesFarBelowTheRoot", 0, 300},
                                           long_path_case{"ARootFarFromTheDrive", 330, 0}),
                         [](const ::testing::TestParamInfo<long_path_case>& info) { return info.param.name; });

// Ctrl-C at the console (tests/e2e/ctrl_c_run.cpp presses it) while an
// archive is being unpacked: the run ends its progress line, records the
// archive unpacked completely and not the one cut short, and exits 130.
TEST_F(WineEndToEnd, CtrlCAtTheConsoleLeavesTrueRecords) {
    const std::string base = shared.pack("base", "1.0", "1", {{"bin/base.dll", "base"}});
    fixture7z::file_list many;
    for (int i = 0; i < 6000; ++i) many.push_back({"many/" + std::to_string(i % 30) + "/" + std::to_string(i) + ".txt", "x"});
    shared.pack("many", "1.0", "1", many, {"base"});
    shared.index();
    trust_test_ca();
    const process_result updated = run({"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.out << updated.err;

    const fs::path work = scratch.path() / "ctrl-c";
    const fs::path trigger = work / "press";
    background_run installer({required_env("TESSARY_WINE"), windows_build_file("ctrl_c_run.exe").string(),
                              windows_path(trigger), "\"" + windows_path(exe) + "\" install many -y"},
                             {{"WINEDEBUG", "-all"}, {"TESSARY_REPO_URL_SHARED", web->url("/shared/")}}, work);
    const bool caught = wait_for(
        [&] { return fs::exists(tree / "many" / "0" / "0.txt") || !installer.running(); }, std::chrono::seconds(120));
    ASSERT_TRUE(caught && installer.running()) << "the unpack was not caught in progress: " << installer.err();
    fixture7z::write_file(trigger, "");
    EXPECT_EQ(installer.wait(std::chrono::seconds(120)), 130) << installer.out() << installer.err();
    EXPECT_TRUE(testing::crlf_to_lf(installer.out()).value_or("").ends_with("\n"))
        << "the progress line is ended: " << installer.out();
    std::size_t written = 0;
    for (const auto& [path, bytes] : many) written += fs::exists(tree / path) ? 1 : 0;
    EXPECT_LT(written, many.size()) << "the unpack was cut short";
    EXPECT_EQ(read_file(tree / "installed.list"), record(base));
}

}  // namespace
}  // namespace tessary::install::e2e
