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
#include "tests/e2e/nginx_server.hpp"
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
        web = std::make_unique<nginx_server>(scratch.path() / "nginx",
                                             std::vector<nginx_location>{{"/repo/", repo.dir(), directives}});
    }
    env_list repo_env() const { return {{"TESSARY_REPO_URL_SHARED", web->url("/repo/")}}; }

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

}  // namespace
}  // namespace tessary::install::e2e
