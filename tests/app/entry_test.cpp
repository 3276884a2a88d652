// The entry point in-process, on the paths that end before the tree is
// touched, and the option table's conversion into global_options.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/global_options.hpp"
#include "app/help_text.hpp"
#include "app/option_table.hpp"

namespace tessary::install {
namespace {

// One in-process call is reduced to three plain values, so a test can check that a message went to
// one stream and that the other stayed empty.
struct outcome {
    int status;
    std::string out;
    std::string err;
};

// The argument count is the vector's size, so a nullptr element still counts: {"prog", nullptr} is
// passed with a count of 2. Both streams are local to the call, so no text carries over from one
// call to the next.
outcome run(std::vector<const char*> argv) {
    std::ostringstream out, err;
    const int status = run_installer(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

TEST(entry, no_argument) {
    const outcome a = run({"prog"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, usage_text("prog"));
    const outcome b = run({"prog", nullptr});  // second element absent
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.err, usage_text("prog"));
    std::ostringstream out, err;
    // With a count of 0 and a null array there is no program name to read, and the usage text is
    // expected with an empty name.
    EXPECT_EQ(run_installer(0, nullptr, out, err), 2);
    EXPECT_EQ(err.str(), usage_text(""));
}

TEST(entry, help) {
    const outcome a = run({"x/y/tool", "--help"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    // The heading uses the last component of the program path, so "x/y/tool" gives "tool:", which
    // with its newline makes the six characters compared below.
    EXPECT_EQ(a.out, help_listing("tool", program_option_set()));
    EXPECT_EQ(a.out.substr(0, 6), "tool:\n");
    // Help wins even after a complete install command, and what was parsed before -h shows up in
    // the listing as the current values of cmd and package.
    const outcome b = run({"tool", "install", "foo", "-h"});
    EXPECT_EQ(b.status, 0);
    EXPECT_NE(b.out.find("\ncmd=install    : "), std::string::npos);
    EXPECT_NE(b.out.find("\npackage=foo    : "), std::string::npos);
}

TEST(entry, statuses_of_argument_errors) {
    struct c {
        std::vector<const char*> argv;
        std::string err;
    };
    // The first five rows expect a message of their own, while the last four lack a package and
    // expect the usage text. The two --installed/--available rows give the options in opposite
    // order, one with "=1", and still expect the same wording.
    for (const c& e : std::vector<c>{
             {{"p", "Install"}, "an invalid value \"Install\" was received for \"cmd\" option\n"},
             {{"p", "list", "a", "b"}, "there is an extra \"b\" positional was specified\n"},
             {{"p", "list", "--vshared", "--vstatic"},
              "the \"--vshared\" option can't be used together with \"--vstatic\"\n"},
             {{"p", "list", "--installed", "--available"}, "--installed and --available are mutually exclusive\n"},
             {{"p", "plan", "foo", "--available", "--installed=1"},
              "--installed and --available are mutually exclusive\n"},
             {{"p", "install"}, usage_text("p")},
             {{"p", "uninstall", "-y"}, usage_text("p")},
             {{"p", "upgrade"}, usage_text("p")},
             {{"p", "plan", "--json"}, usage_text("p")},
         }) {
        const outcome o = run(e.argv);
        EXPECT_EQ(o.status, 2) << ::testing::PrintToString(e.argv);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, e.err) << ::testing::PrintToString(e.argv);
    }
}

TEST(global_options, effective_values) {
    std::string error;
    const program_options parsed = argvine::parse(
        &error, "--", {"install", "foo", "--repo=", "--vstatic=false", "-y", "--connections=0x20", "--available=0"},
        program_option_set());
    // The checks below read the converted values, so a failed parse has to end the test here.
    ASSERT_EQ(error, "");
    const global_options o = make_global_options(parsed);
    EXPECT_EQ(o.cmd, command::install);
    EXPECT_EQ(o.package, std::optional<std::string>("foo"));
    // "--repo=" gives a value that is present but empty, unlike the second parse below, where the
    // option is missing and repo has no value.
    EXPECT_EQ(o.repo, std::optional<std::string>(""));
    EXPECT_FALSE(o.vshared.has_value());
    // "--vstatic=false" must stay distinguishable from an option that was not given: the optional
    // holds a value, yet is_set is false. "--available=0" is checked the same way below.
    ASSERT_TRUE(o.vstatic.has_value());
    EXPECT_FALSE(is_set(o.vstatic));
    EXPECT_TRUE(is_set(o.yes));
    EXPECT_FALSE(o.dryrun.has_value());
    EXPECT_FALSE(o.json.has_value());
    EXPECT_FALSE(o.force.has_value());
    EXPECT_FALSE(o.verbose.has_value());
    // The number is read with its hexadecimal prefix: 0x20 is 2 * 16 = 32.
    EXPECT_EQ(o.connections, std::optional<std::uint64_t>(32));
    EXPECT_FALSE(o.installed.has_value());
    EXPECT_TRUE(o.available.has_value());
    EXPECT_FALSE(is_set(o.available));

    const global_options d = make_global_options(argvine::parse(nullptr, "--", {"list"}, program_option_set()));
    EXPECT_EQ(d.cmd, command::list);
    EXPECT_FALSE(d.package.has_value());
    EXPECT_FALSE(d.repo.has_value());
    // The default of 6 is checked twice, through the option table here and in a
    // default-constructed global_options below, so changing one without the other fails.
    EXPECT_EQ(d.connections, std::optional<std::uint64_t>(6));
    EXPECT_EQ(global_options{}.connections, std::optional<std::uint64_t>(6));
}

TEST(command, texts_and_values) {
    const std::vector<std::pair<command, std::string>> table = {
        {command::install, "install"}, {command::uninstall, "uninstall"}, {command::upgrade, "upgrade"},
        {command::plan, "plan"},       {command::update, "update"},       {command::list, "list"}};
    // Row order is part of the test: each enumerator's numeric value must equal its index, so plan
    // has to be 3. Reordering the enum fails here even if its texts still convert both ways.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(static_cast<int>(table[i].first), static_cast<int>(i));
        EXPECT_EQ(to_string(table[i].first), table[i].second);
        EXPECT_EQ(command_from_text(table[i].second), table[i].first);
    }
    // Matching is exact: other letter case, an empty text, a leading space, a shortened word and a
    // longer word are all refused.
    for (const char* bad : {"Install", "LIST", "", " list", "lis", "installs"}) {
        EXPECT_FALSE(command_from_text(bad).has_value()) << bad;
        EXPECT_FALSE(is_command_text(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessary::install
