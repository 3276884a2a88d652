// The real program, run as a child process from a copy in a scratch directory
// (its root is the directory holding the executable): usage, help listing,
// argument errors and their exit statuses, variant choice, the root, the tree
// lock between processes.
#include <gtest/gtest.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"

namespace tessary::install {
namespace {

namespace fs = std::filesystem;
using testing::process_options;
using testing::process_result;
using testing::run_process;

// The twelve option lines shared by the listings at the default column width. The longest label,
// "--connections=*", has 15 characters, so every colon stands in column 16; a longer positional
// value shifts them all and this text no longer fits.
const std::string listing_tail =
    "--repo=*       : \"CDN base URL for the selected tree\" (std::string, optional)\n"
    "--vshared=*    : \"Use {root}/shared (default)\" (bool, optional, not(--vstatic))\n"
    "--vstatic=*    : \"Use {root}/static\" (bool, optional, not(--vshared))\n"
    "--dryrun=*     : \"Plan only, no download or unpack\" (bool, optional)\n"
    "--json=*       : \"JSON output for plan\" (bool, optional)\n"
    "-y, --yes=*    : \"Do not prompt before install\" (bool, optional)\n"
    "--force=*      : \"Re-unpack installed archives\" (bool, optional)\n"
    "--verbose=*    : \"Verbose output\" (bool, optional)\n"
    "--connections=*: \"Max concurrent HTTPS connections\" (long long unsigned int, optional, default=\"6\")\n"
    "--installed=*  : \"List installed archives in the selected tree\" (bool, optional)\n"
    "--available=*  : \"List packages from the selected tree index\" (bool, optional)\n"
    "-h, --help=*   : \"show help message\" (bool, optional)\n";

// The listing headed by the program's base name as it was run.
std::string plain_listing(const std::string& program = "tessary-install") {
    // The "*" stands where no value was given; tests that pass a command or package spell out
    // those two lines themselves.
    return program + ":\n"
           "cmd=*          : \"command\" (command, required)\n"
           "package=*      : \"package name or name@version\" (std::string, optional)\n" +
           listing_tail;
}

// argv0 is inserted as given, so callers pass the exact text the program was started with, path
// included.
std::string usage_for(const std::string& argv0) {
    return "Tessary package installer 0.1.0\n\n"
           "Usage:\n"
           "  " + argv0 + " install <package-name> [options]\n"
           "  " + argv0 + " uninstall <package-name> [options]\n"
           "  " + argv0 + " upgrade <package-name> [options]\n"
           "  " + argv0 + " plan <package-name> [options]\n"
           "  " + argv0 + " update [options]\n"
           "  " + argv0 + " list [--installed | --available] [options]\n\n"
           "Root is dirname(exe). Prefix is {root}/shared or {root}/static.\n"
           "  --vshared         use {root}/shared (default)\n"
           "  --vstatic         use {root}/static\n"
           "  --repo=URL        override CDN URL for the selected tree\n"
           "  --dryrun          plan only, no download or unpack\n"
           "  --yes / -y        do not prompt\n"
           "  --help / -h       show help\n";
}

// What the program printed, with the line ends the Linux build writes: on
// Windows the standard streams are in text mode, so each line must end in CR LF.
process_result with_lf(process_result r) {
#ifdef _WIN32
    // Both streams are converted, so the expected texts in the tests can use plain "\n" on either
    // platform.
    for (std::string* text : {&r.out, &r.err}) {
        // An empty result means some line lacked its CR LF. That fails the expectation, and the
        // raw text is kept so that later comparisons show what was really printed.
        const std::optional<std::string> lf = testing::crlf_to_lf(*text);
        EXPECT_TRUE(lf) << "a line without CR LF in " << *text;
        *text = lf.value_or(*text);
    }
#endif
    return r;
}

// Unlike the fixture's run, this adds no program path, working directory or environment, so a test
// can choose argv[0] and has to set the directory itself.
process_result run_here(const std::vector<std::string>& argv, const process_options& options) {
    return with_lf(run_process(argv, options));
}

// A list run in a tree without installed.list prints nothing and returns 0.
bool list_ran(const process_result& r) {
    return r.exit_status == 0 && r.out.empty() && r.err.empty();
}

// Gives each test its own root with a copy of the program in it. Because the program takes its
// root from where the executable lies, the shared and static trees it makes land inside the
// scratch directory and vanish with it.
class cli : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep tests running at the same time out of each other's
        // trees.
        root_ = fs::temp_directory_path() / ("tessary-cli-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        exe_ = testing::copy_installer_to(root_);
        // Taken from the copy itself, so expected headings follow whatever file name the copy was
        // given.
        program_ = exe_.filename().string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw, so a leftover that cannot be removed does not
        // fail a test that has passed.
        fs::remove_all(root_, ec);
    }

    // Runs the copy by its absolute path, from the scratch root; an empty
    // TESSARY_REPO_URL keeps every command away from the network.
    process_result run(std::vector<std::string> args, process_options options = {}) {
        args.insert(args.begin(), exe_.string());
        // Only an unset directory is replaced, so a test can still choose its own through the
        // options.
        if (options.working_directory.empty()) options.working_directory = root_;
        options.environment.push_back({"TESSARY_REPO_URL", std::string()});
        return run_here(args, options);
    }

    fs::path root_;
    fs::path exe_;
    std::string program_;  // the base name the help listing starts with
};

// Also shows that the usage path ends before any tree is made.
TEST_F(cli, no_argument_prints_usage_on_stderr_with_status_2) {
    const process_result r = run({});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_for(exe_.string()));
    EXPECT_FALSE(fs::exists(root_ / "shared"));
}

// Started through run_here because run would put the absolute path in argv[0], and the point is
// that "./" comes back untouched.
TEST_F(cli, usage_shows_argv0_as_typed) {
    process_options o;
    o.working_directory = root_;
    const process_result r = run_here({"./tessary-install"}, o);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, usage_for("./tessary-install"));
}

// Both spellings must give the same text on stdout and leave no tree behind.
TEST_F(cli, help_prints_the_listing_byte_for_byte) {
    for (const char* help : {"--help", "-h"}) {
        const process_result r = run({help});
        EXPECT_EQ(r.exit_status, 0) << help;
        EXPECT_EQ(r.err, "") << help;
        EXPECT_EQ(r.out, plain_listing(program_)) << help;
    }
    EXPECT_FALSE(fs::exists(root_ / "shared"));
    EXPECT_FALSE(fs::exists(root_ / "static"));
}

// Started as "../tessary-install" from a subdirectory, the heading must drop the "../" that the
// usage text would keep.
TEST_F(cli, help_first_line_is_the_base_name) {
    fs::create_directories(root_ / "sub");
    process_options o;
    o.working_directory = root_ / "sub";
    const process_result r = run_here({"../tessary-install", "--help"}, o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, plain_listing());
}

// A given value replaces the "*" and uses up padding: "cmd=install" has 11 characters and gets 4
// spaces, so the colons stay where they were.
TEST_F(cli, install_foo_help_shows_the_positional_values) {
    const process_result r = run({"install", "foo", "--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              program_ + ":\n"
              "cmd=install    : \"command\" (command, required)\n"
              "package=foo    : \"package name or name@version\" (std::string, optional)\n" +
                  listing_tail);
}

TEST_F(cli, list_help_and_help_false_show_the_command) {
    const std::string expected = program_ + ":\n"
                                 "cmd=list       : \"command\" (command, required)\n"
                                 "package=*      : \"package name or name@version\" (std::string, optional)\n" +
                                 listing_tail;
    // The option's presence is what counts, not its value: "--help=false" and "-h=0" print the
    // listing too instead of running the list command.
    for (const char* help : {"--help", "--help=false", "-h=0"}) {
        const process_result r = run({"list", help});
        EXPECT_EQ(r.exit_status, 0) << help;
        EXPECT_EQ(r.out, expected) << help;
    }
    EXPECT_FALSE(fs::exists(root_ / "shared"));
}

// The column is as wide as the longest label, so one long package word has to move the colon on
// every line, options included.
TEST_F(cli, long_package_word_widens_the_column) {
    const std::string word(50, 'w');
    const process_result r = run({"install", word, "--help"});
    ASSERT_EQ(r.exit_status, 0);
    // "package=" is 8 characters, so with the 50-character word the width is 58; "cmd=install"
    // then gets 47 spaces and "--connections=*" gets 43.
    const std::size_t width = 8 + word.size();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < r.out.size();) {
        const std::size_t end = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    // One heading, two positionals and twelve options. This is an ASSERT because the indexes below
    // would otherwise run past the end.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], program_ + ":");
    EXPECT_EQ(lines[1], "cmd=install" + std::string(width - 11, ' ') + ": \"command\" (command, required)");
    // The widest label gets no padding at all, so the colon follows the word directly.
    EXPECT_EQ(lines[2], "package=" + word + ": \"package name or name@version\" (std::string, optional)");
    EXPECT_EQ(lines[8], "-y, --yes=*" + std::string(width - 11, ' ') + ": \"Do not prompt before install\" (bool, optional)");
    EXPECT_EQ(lines[11], "--connections=*" + std::string(width - 15, ' ') +
                             ": \"Max concurrent HTTPS connections\" (long long unsigned int, optional, default=\"6\")");
}

// One rejected command line and the exact stderr text expected for it.
struct argument_error {
    std::vector<std::string> args;
    std::string err;
};

TEST_F(cli, argument_errors_give_status_2_and_touch_nothing) {
    // Several cases fix a fine point: commands are case-sensitive, the installed/available clash
    // is checked for update as well as list, "1" and "true" both count as set, "-yv" is split so
    // that only "-v" is unknown, and "-ab=c" is reported whole.
    const std::vector<argument_error> cases = {
        {{"Install"}, "an invalid value \"Install\" was received for \"cmd\" option\n"},
        {{"remove", "foo"}, "an invalid value \"remove\" was received for \"cmd\" option\n"},
        {{"list", "a", "b"}, "there is an extra \"b\" positional was specified\n"},
        {{"install", "foo", "--vshared", "--vstatic"},
         "the \"--vshared\" option can't be used together with \"--vstatic\"\n"},
        {{"list", "--installed", "--available"}, "--installed and --available are mutually exclusive\n"},
        {{"update", "--installed=1", "--available=true"}, "--installed and --available are mutually exclusive\n"},
        {{"update", "--repo"}, "a value must be provided for \"--repo\" option\n"},
        {{"list", "--connections=abc"}, "can't convert value \"abc\" for \"--connections\" option\n"},
        {{"list", "-yv"}, "there is an extra \"-v\" option was specified\n"},
        {{"--cmd=list"}, "\"--cmd\" is positional\n"},
        {{"--vstatic"}, "no required \"cmd\" option was specified\n"},
        {{"install", "-ab=c"}, "there is an extra \"-ab=c\" option was specified\n"},
    };
    for (const argument_error& c : cases) {
        const process_result r = run(c.args);
        // The arguments are printed with each failure, since all cases share these lines.
        EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
    // Checked once after the loop, which is enough because a tree made by any of the cases would
    // still be there.
    EXPECT_FALSE(fs::exists(root_ / "shared"));
    EXPECT_FALSE(fs::exists(root_ / "static"));
}

TEST_F(cli, package_commands_without_a_package_print_usage) {
    for (const char* cmd : {"install", "uninstall", "upgrade", "plan"}) {
        // The extra option shows that usage appears for the missing package itself, not just for
        // an empty command line.
        const process_result r = run({cmd, "--dryrun"});
        EXPECT_EQ(r.exit_status, 2) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(r.err, usage_for(exe_.string())) << cmd;
    }
    EXPECT_FALSE(fs::exists(root_ / "shared"));
}

// The opposite of the rejected cases: parsing must let these through. The last list word has a tab
// before it and a space after it, and is still taken as the command.
TEST_F(cli, accepted_command_lines_reach_the_tree) {
    // update and list accept a package word; --installed with --available=false is fine.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"list", "--installed", "--available=false"}, {"list", "extra"}, {"\tlist "}}) {
        const process_result r = run(args);
        EXPECT_TRUE(list_ran(r)) << ::testing::PrintToString(args) << " status " << r.exit_status << ": " << r.err;
    }
    const process_result u = run({"update", "pkg"});
    // With no repository URL this test does not fix how update ends, only that it was not turned
    // away as a usage error. The lock file shows that it got as far as the tree.
    EXPECT_NE(u.exit_status, 2);
    EXPECT_EQ(u.err.find("Tessary package installer"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root_ / "shared" / ".lock"));
}

TEST_F(cli, variant_choice) {
    // A false value must act as if the option were absent, so shared is chosen. The check for
    // static has to come before the next run, which creates it.
    EXPECT_TRUE(list_ran(run({"list", "--vstatic=false"})));
    EXPECT_TRUE(fs::is_directory(root_ / "shared"));
    EXPECT_FALSE(fs::exists(root_ / "static"));
    EXPECT_TRUE(list_ran(run({"list", "--vstatic"})));
    EXPECT_TRUE(fs::is_regular_file(root_ / "static" / ".lock"));
    EXPECT_EQ(fs::file_size(root_ / "static" / ".lock"), 0u);
}

// The working directory lies two levels below the executable, so a root wrongly taken from it, or
// from its parent, would leave a tree in one of the places checked.
TEST_F(cli, root_is_the_directory_of_the_executable) {
    const fs::path elsewhere = root_ / "work" / "dir";
    fs::create_directories(elsewhere);
    process_options o;
    o.working_directory = elsewhere;
    EXPECT_TRUE(list_ran(run_here({"../../tessary-install", "list"}, o)));
    EXPECT_TRUE(fs::exists(root_ / "shared" / ".lock"));
    EXPECT_FALSE(fs::exists(elsewhere / "shared"));
    EXPECT_FALSE(fs::exists(root_ / "work" / "shared"));
    // argv[0] plays no part in it: an absolute path from elsewhere, same root.
    const process_result r = run_here({exe_.string(), "list", "--vstatic"}, o);
    EXPECT_TRUE(list_ran(r));
    EXPECT_TRUE(fs::exists(root_ / "static" / ".lock"));
    EXPECT_FALSE(fs::exists(elsewhere / "static"));
}

// A regular file named "shared" stands where the directory belongs, so creating the tree must
// fail, with status 1 and not the 2 used for argument errors.
TEST_F(cli, tree_that_cannot_be_created_gives_status_1) {
    std::ofstream(root_ / "shared") << "a file in the way";
    const process_result r = run({"list"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "cannot create tree \"" + (root_ / "shared").string() + "\": ";
    // Only the fixed beginning is compared, since the reason after it may differ between systems.
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    // More than one character past the prefix means that some reason stands before the final
    // newline.
    EXPECT_GT(r.err.size(), prefix.size() + 1);
    EXPECT_EQ(r.err.back(), '\n');
}

TEST_F(cli, a_held_tree_lock_stops_a_second_process_at_once) {
    const fs::path tree = root_ / "static";
    fs::create_directories(tree);
    // file_lock opens an existing file and does not create one, so the lock file has to be there
    // first. It is closed before the lock is taken because on POSIX systems closing any descriptor
    // of a file drops the locks this process holds on it; for the same reason the block below must
    // not open it.
    std::ofstream(tree / ".lock").close();
    {
        boost::interprocess::file_lock holder((tree / ".lock").string().c_str());
        // Without the lock the runs below would prove nothing, so the test stops here if it cannot
        // be had.
        ASSERT_TRUE(holder.try_lock());

        // Commands that only read or plan must respect the lock too, not just those that change
        // the tree.
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"list", "--vstatic"}, {"plan", "foo", "--dryrun", "--vstatic"}, {"update", "--vstatic"}}) {
            process_options o;
            // Longer than the 10 seconds allowed below, so a program that waits for the lock for a
            // while fails the time check instead of simply being cut off.
            o.timeout = std::chrono::milliseconds(20000);
            const auto started = std::chrono::steady_clock::now();
            const process_result r = run(args, o);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            EXPECT_EQ(r.exit_status, 1) << ::testing::PrintToString(args);
            EXPECT_EQ(r.out, "");
            // The message names the tree and not the lock file inside it.
            EXPECT_EQ(r.err, "another tessary-install is using " + tree.string() + "\n");
        }
        // The other variant is not blocked.
        const process_result shared = run({"list"});
        EXPECT_TRUE(list_ran(shared)) << shared.err;
        EXPECT_TRUE(fs::exists(root_ / "shared" / ".lock"));
    }
    // Released (as when the holder dies): the next run goes ahead.
    const process_result after = run({"list", "--vstatic"});
    // The holder went out of scope with the block, which released the lock; the file itself stays
    // and must not count as a lock.
    EXPECT_TRUE(list_ran(after)) << after.err;
    EXPECT_TRUE(fs::is_regular_file(tree / ".lock"));
    // Taking the lock must write nothing into the file, in either tree.
    EXPECT_EQ(fs::file_size(tree / ".lock"), 0u);
    EXPECT_EQ(fs::file_size(root_ / "shared" / ".lock"), 0u);
}

// A lock file left from before must be opened without truncating it, and its content must not stop
// the run.
TEST_F(cli, lock_file_content_is_kept) {
    fs::create_directories(root_ / "shared");
    std::ofstream(root_ / "shared" / ".lock") << "left over";
    EXPECT_TRUE(list_ran(run({"list"})));
    // "left over" is 9 characters, so any rewriting that changes the length shows here.
    EXPECT_EQ(fs::file_size(root_ / "shared" / ".lock"), 9u);
}

}  // namespace
}  // namespace tessary::install
