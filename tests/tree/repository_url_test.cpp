// Repository URL selection: sources and precedence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/install_engine.hpp"
#include "build_config.hpp"
#include "tree/repository_url.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;

// The expected endpoints are built from the configured host, so the tests hold for whatever host
// the build sets.
const std::string default_shared = "https://" + std::string(build_config::default_repo_host) + "/shared/";
const std::string default_static = "https://" + std::string(build_config::default_repo_host) + "/static/";

using opt = std::optional<std::string>;

// One row of the precedence table. An option without a value means "not given" or "not defined",
// while an empty string means defined as empty, and the two lead to different results.
struct url_case {
    std::string variant;
    opt repo;          // --repo
    opt any;           // TESSARY_REPO_URL
    opt shared;        // TESSARY_REPO_URL_SHARED
    opt static_;       // TESSARY_REPO_URL_STATIC
    std::string expected;
};

// No value removes the variable altogether; setting it to an empty string would be another case.
void set_env(const char* name, const opt& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Environment variables belong to the whole process, so the fixture saves the three it changes and
// restores them after each test. The root is only a random name at first; an engine may create a
// tree below it, and TearDown removes that.
class repository_url_test : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"TESSARY_REPO_URL", "TESSARY_REPO_URL_SHARED", "TESSARY_REPO_URL_STATIC"}) {
            // The text is copied at once, since the pointer from getenv may not survive later
            // changes to the variable. An undefined variable is saved as no value, so that
            // TearDown unsets it again.
            if (const char* v = std::getenv(n)) saved_.push_back({n, std::string(v)});
            else saved_.push_back({n, std::nullopt});
        }
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("tessary-url-" + std::to_string(rd()) + std::to_string(rd()));
    }
    void TearDown() override {
        for (const auto& [n, v] : saved_) set_env(n.c_str(), v);
        std::error_code ec;
        // With the error code a root that was never created, or cannot be removed, does not fail
        // the test.
        fs::remove_all(root_, ec);
    }
    std::vector<std::pair<std::string, opt>> saved_;
    fs::path root_;
};

TEST_F(repository_url_test, sources_in_order) {
    const std::vector<url_case> cases = {
        // nothing set: the built-in endpoints
        {"shared", {}, {}, {}, {}, default_shared},
        {"static", {}, {}, {}, {}, default_static},
        // the variant-specific variable, only for its variant
        {"shared", {}, {}, "https://s/", {}, "https://s/"},
        {"static", {}, {}, "https://s/", {}, default_static},
        {"static", {}, {}, {}, "https://t/", "https://t/"},
        {"shared", {}, {}, {}, "https://t/", default_shared},
        {"static", {}, {}, "https://s/", "https://t/", "https://t/"},
        // TESSARY_REPO_URL before the variant-specific ones
        {"shared", {}, "https://any/", "https://s/", "https://t/", "https://any/"},
        {"static", {}, "https://any/", "https://s/", "https://t/", "https://any/"},
        // defined but empty still counts
        {"shared", {}, "", "https://s/", {}, ""},
        {"shared", {}, {}, "", {}, ""},
        {"static", {}, {}, {}, "", ""},
        // --repo before everything, even empty
        {"shared", "https://r/", "https://any/", "https://s/", "https://t/", "https://r/"},
        {"static", "", "https://any/", {}, "https://t/", ""},
        {"static", "no-slash", {}, {}, {}, "no-slash"},
        // the text is taken as it is
        {"shared", {}, " https://x ", {}, {}, " https://x "},
    };
    // All three variables are set or cleared for each row, so nothing carries over from the row
    // before or from the caller's environment.
    for (const url_case& c : cases) {
        set_env("TESSARY_REPO_URL", c.any);
        set_env("TESSARY_REPO_URL_SHARED", c.shared);
        set_env("TESSARY_REPO_URL_STATIC", c.static_);
        EXPECT_EQ(select_repository_url(c.repo, c.variant), c.expected)
            << c.variant << " repo=" << c.repo.value_or("<none>") << " any=" << c.any.value_or("<none>")
            << " shared=" << c.shared.value_or("<none>") << " static=" << c.static_.value_or("<none>");
    }
}

TEST_F(repository_url_test, engine_reads_the_environment_on_every_call) {
    // Cleared first, because the environment the tests are started from may define them.
    set_env("TESSARY_REPO_URL", std::nullopt);
    set_env("TESSARY_REPO_URL_SHARED", std::nullopt);
    set_env("TESSARY_REPO_URL_STATIC", std::nullopt);
    {
        install_engine engine(root_, "static", global_options{});
        EXPECT_EQ(engine.repository_url(), default_static);
        // This variable belongs to the other variant, so the static engine must still answer with
        // its default.
        set_env("TESSARY_REPO_URL_SHARED", "https://s/");
        EXPECT_EQ(engine.repository_url(), default_static);
        set_env("TESSARY_REPO_URL_STATIC", "https://t/");
        EXPECT_EQ(engine.repository_url(), "https://t/");
        set_env("TESSARY_REPO_URL", "");
        EXPECT_EQ(engine.repository_url(), "");
        set_env("TESSARY_REPO_URL", std::nullopt);
        EXPECT_EQ(engine.repository_url(), "https://t/");
    }
    {
        global_options options;
        options.repo = "https://explicit/";
        install_engine engine(root_, "shared", options);
        // Set after the engine was built, and still beaten by the explicit option.
        set_env("TESSARY_REPO_URL", "https://any/");
        EXPECT_EQ(engine.repository_url(), "https://explicit/");
    }
    {
        install_engine engine(root_, "shared", global_options{});
        EXPECT_EQ(engine.repository_url(), "https://any/");
    }
}

TEST_F(repository_url_test, default_endpoints) {
    EXPECT_EQ(default_repository_url("shared"), default_shared);
    EXPECT_EQ(default_repository_url("static"), default_static);
    // A name that is not a variant gets the shared endpoint here, whereas tree_path throws for
    // one.
    EXPECT_EQ(default_repository_url("other"), default_shared);
    EXPECT_EQ(default_shared.back(), '/');
}

}  // namespace
}  // namespace tessary::install
