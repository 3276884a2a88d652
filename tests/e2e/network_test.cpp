// The installer on the network as users meet it: connections kept open
// between archives, and company proxies in the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/local_server.hpp"
#include "tests/e2e/nginx_server.hpp"
#include "tests/e2e/proxy_server.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tessary::install::e2e {
namespace {

using fixture7z::read_file;
using testing::process_result;

class Network : public ::testing::Test {
protected:
    testing::scratch_dir scratch;
    published_repo repo{scratch.path() / "www" / "repo", scratch.path() / "stage", "shared"};
    installer_root root{scratch.path() / "root"};
    fs::path tree = root.tree();
    std::unique_ptr<nginx_server> web;
    std::vector<std::string> archives;

    // `count` small packages and `all`, which depends on every one of them.
    void publish(int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const std::string name = "part" + std::to_string(i);
            archives.push_back(repo.pack(name, "1.0", "1", {{"lib/" + name + ".dll", noise(20000, i)}}));
            names.push_back(name);
        }
        archives.push_back(repo.pack("all", "1.0", "1", {{"bin/all.exe", "all"}}, names));
        repo.index();
    }

    void serve(const std::string& directives = "") {
        web = std::make_unique<nginx_server>(
            scratch.path() / "nginx",
            std::vector<nginx_location>{{"/repo/", repo.dir(), directives},
                                        {"/moved/", {}, "rewrite ^/moved/(.*)$ /repo/$1 redirect;"}});
    }
    env_list repo_env(const std::string& path = "/repo/") const {
        return {{"TESSARY_REPO_URL_SHARED", web->url(path)}};
    }
    // The repository variable and these proxy variables, every other one unset.
    env_list proxy_env(const std::optional<std::string>& https_proxy, const std::optional<std::string>& no_proxy = {},
                       const std::string& path = "/repo/") const {
        env_list env = repo_env(path);
        for (const char* name : {"https_proxy", "all_proxy", "ALL_PROXY", "no_proxy"}) env.emplace_back(name, std::nullopt);
        env.emplace_back("HTTPS_PROXY", https_proxy);
        env.emplace_back("NO_PROXY", no_proxy);
        return env;
    }
    std::string origin() const { return "127.0.0.1:" + std::to_string(web->port()); }

    std::vector<nginx_server::logged_request> archive_requests() const {
        std::vector<nginx_server::logged_request> all;
        for (const std::string& archive : archives) {
            for (const auto& r : web->requests("/repo/" + archive)) all.push_back(r);
        }
        return all;
    }
};

TEST_F(Network, ArchivesFromOneServerShareAtMostTheAllowedConnections) {
    publish(9);
    serve();
    ASSERT_EQ(root.run({"update"}, repo_env()).exit_status, 0);
    const process_result installed = root.run({"install", "all", "--yes", "--connections=3"}, repo_env());
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_EQ(read_file(tree / "bin" / "all.exe"), "all");

    // nginx logs a request once its answer is sent; the run has ended by now.
    ASSERT_TRUE(wait_for([&] { return archive_requests().size() == archives.size(); }));
    std::set<std::uint64_t> connections;
    std::uint64_t most_on_one = 0;
    for (const auto& r : archive_requests()) {
        connections.insert(r.connection);
        most_on_one = std::max(most_on_one, r.connection_requests);
    }
    EXPECT_LE(connections.size(), 3u);
    EXPECT_GE(most_on_one, 2u);
}

// A server that closes every connection after its answer costs a new
// connection per archive, and nothing else.
TEST_F(Network, AServerThatClosesEachConnectionStillServesEveryArchive) {
    publish(4);
    serve("keepalive_timeout 0;");
    ASSERT_EQ(root.run({"update"}, repo_env()).exit_status, 0);
    const process_result installed = root.run({"install", "all", "--yes", "--connections=2"}, repo_env());
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    ASSERT_TRUE(wait_for([&] { return archive_requests().size() == archives.size(); }));
    std::set<std::uint64_t> connections;
    for (const auto& r : archive_requests()) {
        EXPECT_EQ(r.connection_requests, 1u);
        connections.insert(r.connection);
    }
    EXPECT_EQ(connections.size(), archives.size());
}

// Through tinyproxy: the index and the archives come through CONNECT tunnels
// (the archives' kept like connections), a redirect and a resumed archive too.
TEST_F(Network, EveryCommandWorksThroughAProxy) {
    publish(5);
    serve();
    proxy_server proxy(scratch.path() / "proxy");
    const env_list env = proxy_env(proxy.url(), std::nullopt, "/moved/");
    const process_result updated = root.run({"update"}, env);
    ASSERT_EQ(updated.exit_status, 0) << updated.err;
    // The index and its signature, each redirected: one-off requests, a tunnel each.
    ASSERT_TRUE(wait_for([&] { return proxy.connects(origin()) >= 4; })) << proxy.log();
    const std::size_t tunnels_before = proxy.connects(origin());

    // Half of one archive is left from an earlier run: only the rest is asked for.
    const std::string kept = archives[2];
    const std::string whole = read_file(repo.dir() / kept);
    fs::create_directories(tree / "packages");
    fixture7z::write_file(tree / "packages" / (".tmp." + kept), whole.substr(0, whole.size() / 2));

    const process_result installed = root.run({"install", "all", "--yes", "--connections=2"}, env);
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_EQ(read_file(tree / "bin" / "all.exe"), "all");
    EXPECT_EQ(read_file(tree / "packages" / kept), whole);
    ASSERT_TRUE(wait_for([&] { return archive_requests().size() == archives.size(); }));
    const auto resumed = web->requests("/repo/" + kept);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].range, "bytes=" + std::to_string(whole.size() / 2) + "-");
    EXPECT_EQ(web->requests("/moved/" + kept).size(), 1u) << "the redirect was followed";

    // At most two tunnels for six archives and their redirects.
    ASSERT_TRUE(wait_for([&] { return proxy.connects(origin()) > tunnels_before; })) << proxy.log();
    EXPECT_LE(proxy.connects(origin()) - tunnels_before, 2u) << proxy.log();
}

TEST_F(Network, NoProxyNamesTheHostsThatGoDirect) {
    publish(1);
    serve();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    const process_result updated = root.run({"update"}, proxy_env(nowhere, "example.com,127.0.0.1"));
    EXPECT_EQ(updated.exit_status, 0) << updated.err;
    const process_result failed = root.run({"update"}, proxy_env(nowhere, "example.com"));
    EXPECT_EQ(failed.exit_status, 20);
    EXPECT_EQ(failed.err.rfind("cannot reach proxy " + nowhere + ": connect: ", 0), 0u) << failed.err;
}

// What a proxy's refusal says reaches the user, with its status; no message
// shows the password of the proxy URL.
TEST_F(Network, ProxyCredentialsAndRefusals) {
    publish(1);
    serve();
    proxy_server guarded(scratch.path() / "guarded", proxy_options{std::pair{"builder", "s3cret"}, {}});
    proxy_server strict(scratch.path() / "strict", proxy_options{std::nullopt, {443}});
    const std::string nowhere = "http://builder:s3cret@127.0.0.1:" + std::to_string(free_loopback_port());

    ASSERT_EQ(root.run({"update"}, proxy_env(guarded.url("builder", "s3cret"))).exit_status, 0);

    struct refusal_case {
        const char* name;
        std::string proxy;
        std::string message;
    };
    const refusal_case cases[] = {
        {"wrong password", guarded.url("builder", "wrong"),
         "proxy " + guarded.url() + " refused CONNECT to " + origin() + ": 401 Unauthorized\n"},
        {"no credentials", guarded.url(),
         "proxy " + guarded.url() + " refused CONNECT to " + origin() + ": 407 Proxy Authentication Required\n"},
        {"port not allowed", strict.url(), "proxy " + strict.url() + " refused CONNECT to " + origin() + ": 403 Access violation\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result r = root.run({"update"}, proxy_env(c.proxy));
        EXPECT_EQ(r.exit_status, 20);
        EXPECT_EQ(r.err, c.message);
    }
    const process_result unreachable = root.run({"update"}, proxy_env(nowhere));
    EXPECT_EQ(unreachable.exit_status, 20);
    EXPECT_EQ(unreachable.err.find("s3cret"), std::string::npos) << unreachable.err;
    EXPECT_NE(unreachable.err.find("cannot reach proxy http://127.0.0.1:"), std::string::npos) << unreachable.err;
}

}  // namespace
}  // namespace tessary::install::e2e
