// argvine help listing and the program's usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/help_text.hpp"
#include "app/option_table.hpp"
#include "argvine/argvine.hpp"

namespace tessary::install {
namespace {

// Checks the two texts a user can read about the program: the option listing, built from an option
// set, and the usage text, built from the program path. The string below is the full listing for
// the declared set. Most listing tests compare against it or against a copy with some headers
// replaced, so a changed option, description or column width has to be changed here too. The
// parsed helper supplies sets that hold values, and the last listing test builds its own small set
// to reach defaults and relation lists.
const std::string expected_listing =
    "tessary-install:\n"
    "cmd=*          : \"command\" (command, required)\n"
    "package=*      : \"package name or name@version\" (std::string, optional)\n"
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

// Returns the set even when parsing reported an error. The check is an EXPECT because the ASSERT
// macros can only be used in functions returning void, so a bad argument list fails here and then
// usually in the caller's comparison as well.
program_options parsed(std::vector<std::string> args) {
    std::string error;
    program_options r = argvine::parse(&error, "--", args, program_option_set());
    EXPECT_EQ(error, "");
    return r;
}

TEST(help_listing, declared_set_byte_for_byte) {
    EXPECT_EQ(help_listing("tessary-install", program_option_set()), expected_listing);
    // Giving --help sets a value in the set, yet its header still reads --help=*.
    EXPECT_EQ(help_listing("tessary-install", parsed({"--help"})), expected_listing);
}

TEST(help_listing, named_options_always_show_star) {
    // Of these five words only the positional list shows up in the text. The replaced piece is 10
    // characters, cmd=* and five blanks, and so is cmd=list with two blanks, which leaves the
    // column where it was.
    EXPECT_EQ(help_listing("tessary-install", parsed({"--repo=x", "--connections=9", "-y", "--help=false", "list"})),
              std::string(expected_listing).replace(expected_listing.find("cmd=*     "), 10, "cmd=list  "));
}

TEST(help_listing, base_name_of_the_program_path) {
    // Both slash kinds separate directories, even mixed in one path, and the last one of either
    // kind decides. A path that is empty or ends in a separator gives an empty base name, so the
    // title is a lone colon.
    for (auto [path, base] : std::vector<std::pair<std::string, std::string>>{
             {"tessary-install", "tessary-install"},
             {"./bin/tessary-install", "tessary-install"},
             {"..\\tools\\tessary-install.exe", "tessary-install.exe"},
             {"C:\\x/y\\z.exe", "z.exe"},
             {"a\\b/c", "c"},
             {"", ""},
             {"dir/", ""}}) {
        const std::string text = help_listing(path, program_option_set());
        // Adding 1 keeps the newline in the compared piece. Without a newline in the text, npos +
        // 1 wraps to 0 and the piece is empty, which fails the comparison.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), base + ":\n") << path;
    }
}

TEST(help_listing, positional_values_shown) {
    const std::string text = help_listing("tessary-install", parsed({"install", "foo", "--help"}));
    std::string expected = expected_listing;
    // Old and new pieces are both 15 characters, the width of --connections=*, which is the widest
    // header here. A longer value would move the column on the other rows.
    expected.replace(expected.find("cmd=*          "), 15, "cmd=install    ");
    expected.replace(expected.find("package=*      "), 15, "package=foo    ");
    EXPECT_EQ(text, expected);
}

TEST(help_listing, long_package_word_widens_the_column) {
    const std::string word(60, 'p');
    const std::string text = help_listing("tessary-install", parsed({"install", word, "--help"}));
    const std::string package_header = "package=" + word;  // 68 characters: the widest
    const std::size_t width = package_header.size();
    std::vector<std::string> lines;
    // Each row, the last included, is expected to end in a newline, so start finishes exactly at
    // text.size().
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // One title and 14 options. This is an ASSERT because the checks below index up to lines[14].
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[1], "cmd=install" + std::string(width - 11, ' ') + ": \"command\" (command, required)");
    EXPECT_EQ(lines[2], package_header + ": \"package name or name@version\" (std::string, optional)");
    EXPECT_EQ(lines[11], "--connections=*" + std::string(width - 15, ' ') +
                             ": \"Max concurrent HTTPS connections\" (long long unsigned int, optional, default=\"6\")");
    EXPECT_EQ(lines[14], "-h, --help=*" + std::string(width - 12, ' ') + ": \"show help message\" (bool, optional)");
    // Starts at 1 because the title has no description column.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find(": \""), width) << lines[i];
}

// A positional option with a default shows the default; relations are listed.
struct first_tag {};
struct second_tag {};
struct third_tag {};

TEST(help_listing, defaults_and_relation_lists) {
    // The printed names come from the tag types: first_tag is listed as first, and the relation
    // lists below use the same short names.
    argvine::args_pack<argvine::option<first_tag, std::uint64_t>, argvine::option<second_tag, bool>,
                       argvine::option<third_tag, std::string>>
        set;
    auto& first = set.get<first_tag>();
    first.positional = true;
    // A positional option with no value given prints its default in the header, first=42, and
    // again in the parentheses. A named option keeps the star there.
    first.default_value = 42;
    first.type_text = "n";
    first.description = "d1";
    auto& second = set.get<second_tag>();
    second.type_text = "bool";
    second.description = "d2";
    // A true default is printed as 1, not as true.
    second.default_value = true;
    // Names go in without dashes and the listing adds them, even for first, which is positional
    // and has none in its own header.
    second.and_list = {"first", "third"};
    second.or_list = {"third"};
    second.not_list = {"first"};
    second.required = true;
    auto& third = set.get<third_tag>();
    third.type_text = "s";
    third.description = "d3";
    third.short_name = 't';
    third.default_value = "x y";
    EXPECT_EQ(argvine::help_text("p", set),
              "p:\n"
              "first=42     : \"d1\" (n, optional, default=\"42\")\n"
              "--second=*   : \"d2\" (bool, required, default=\"1\", and(--first, --third), or(--third), not(--first))\n"
              "-t, --third=*: \"d3\" (s, optional, default=\"x y\")\n");
}

// Unlike the listing title, the usage text keeps the whole path, with its directories and mixed
// slashes.
TEST(usage_text, fixed_text_with_the_path_as_typed) {
    EXPECT_EQ(usage_text("..\\bin/tessary-install"),
              "Tessary package installer 0.1.0\n"
              "\n"
              "Usage:\n"
              "  ..\\bin/tessary-install install <package-name> [options]\n"
              "  ..\\bin/tessary-install uninstall <package-name> [options]\n"
              "  ..\\bin/tessary-install upgrade <package-name> [options]\n"
              "  ..\\bin/tessary-install plan <package-name> [options]\n"
              "  ..\\bin/tessary-install update [options]\n"
              "  ..\\bin/tessary-install list [--installed | --available] [options]\n"
              "\n"
              "Root is dirname(exe). Prefix is {root}/shared or {root}/static.\n"
              "  --vshared         use {root}/shared (default)\n"
              "  --vstatic         use {root}/static\n"
              "  --repo=URL        override CDN URL for the selected tree\n"
              "  --dryrun          plan only, no download or unpack\n"
              "  --yes / -y        do not prompt\n"
              "  --help / -h       show help\n");
}

}  // namespace
}  // namespace tessary::install
