// argvine: the parse rules and messages, on the program's own
// option table and on small sets with and-, or- and not-relations.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/option_table.hpp"
#include "argvine/argvine.hpp"

namespace tessary::install {
namespace {

// Pins down how argvine turns words into option values and which message each mistake gives. Tests
// either parse against the program's table through parse_ok and parse_error, call the converters
// directly, or build small sets whose relations and syntax choices the program's table lacks. A
// parse takes a declared set and returns a filled one, reporting a problem through the error
// string or, when that pointer is null, by throwing. Two ideas recur: an option counts as given
// even when its value is false or empty, and a help option can end the parse before the final
// checks run.
static_assert(argvine::option<cmd_tag, command>::name == "cmd");
static_assert(argvine::option<connections_tag, std::uint64_t>::name == "connections");
static_assert(argvine::option<vshared_tag, bool>::name == "vshared");
static_assert(argvine::option<argvine::details::help_tag, bool>::name == "help");

// A static name member in the tag replaces the name taken from the type, so this option is custom
// and not named_by_member.
struct named_by_member_tag {
    static constexpr std::string_view name = "custom";
};
static_assert(argvine::option<named_by_member_tag, bool>::name == "custom");

// For input that must be accepted. A reported error fails the test but the set is still returned,
// so the caller's own checks run too.
program_options parse_ok(const std::vector<std::string>& args) {
    std::string error;
    program_options result = argvine::parse(&error, "--", args, program_option_set());
    EXPECT_EQ(error, "") << "arguments: " << ::testing::PrintToString(args);
    return result;
}

// Makes no check itself: an empty result means the words were accepted, which lets one table mix
// good and bad input.
std::string parse_error(const std::vector<std::string>& args) {
    std::string error;
    (void)argvine::parse(&error, "--", args, program_option_set());
    return error;
}

// An empty message stands for accepted input.
struct error_case {
    std::vector<std::string> args;
    std::string message;
};

TEST(argvine_parse, error_messages_of_the_edge_list) {
    // A few cases turn on how a word is classed. A leading blank makes " --help" a positional
    // word, which is trimmed only afterwards, and a lone "-" is positional too, while "--" is an
    // option with an empty name. In "-ab=c" the equals sign does not follow a single letter, so
    // the whole word is reported. Both orders of --vshared and --vstatic give the same message,
    // and --vshared=false still conflicts because being given is what counts. The -h=1 case passes
    // because parsing stops before --vshared.
    const std::vector<error_case> cases = {
        {{"install", "--repo"}, "a value must be provided for \"--repo\" option"},
        {{"install", "foo", "--connections=abc"}, "can't convert value \"abc\" for \"--connections\" option"},
        {{"install", "foo", "--connections="}, "can't convert value \"\" for \"--connections\" option"},
        {{"install", "foo", "--connections=-1"}, "can't convert value \"-1\" for \"--connections\" option"},
        {{"install", "foo", "--connections"}, "a value must be provided for \"--connections\" option"},
        {{"list", "-yv"}, "there is an extra \"-v\" option was specified"},
        {{"--cmd=install"}, "\"--cmd\" is positional"},
        {{"list", "--package=foo"}, "\"--package\" is positional"},
        {{"--Help"}, "there is an extra \"--Help\" option was specified"},
        {{"list", "--y"}, "there is an extra \"--y\" option was specified"},
        {{"list", "--nosuch=1"}, "there is an extra \"--nosuch\" option was specified"},
        {{"list", "--repo =x"}, "there is an extra \"--repo \" option was specified"},
        {{"list", "-ab=c"}, "there is an extra \"-ab=c\" option was specified"},
        {{"list", "-=x"}, "there is an extra \"-=x\" option was specified"},
        {{"list", "-x=1"}, "there is an extra \"-x\" option was specified"},
        {{"list", "a", "b"}, "there is an extra \"b\" positional was specified"},
        {{"install", "foo", "bar"}, "there is an extra \"bar\" positional was specified"},
        {{"Install"}, "an invalid value \"Install\" was received for \"cmd\" option"},
        {{"lis"}, "an invalid value \"lis\" was received for \"cmd\" option"},
        {{"list "}, ""},  // trimmed: accepted
        {{" --help"}, "an invalid value \"--help\" was received for \"cmd\" option"},
        {{"-"}, "an invalid value \"-\" was received for \"cmd\" option"},
        {{""}, "an invalid value \"\" was received for \"cmd\" option"},
        {{"--"}, "there is an extra \"--\" option was specified"},
        {{"--vshared"}, "no required \"cmd\" option was specified"},
        {{"--help=false"}, "no required \"cmd\" option was specified"},
        {{"install", "foo", "--vshared", "--vstatic"}, "the \"--vshared\" option can't be used together with \"--vstatic\""},
        {{"install", "foo", "--vstatic", "--vshared"}, "the \"--vshared\" option can't be used together with \"--vstatic\""},
        {{"list", "--vshared=false", "--vstatic"}, "the \"--vshared\" option can't be used together with \"--vstatic\""},
        {{"list", "-h=1", "--vshared"}, ""},
    };
    for (const error_case& c : cases) {
        EXPECT_EQ(parse_error(c.args), c.message) << "arguments: " << ::testing::PrintToString(c.args);
    }
}

TEST(argvine_parse, exception_mode_throws_the_same_text) {
    // A null error pointer selects exceptions; the text must equal what the error string would
    // have held.
    try {
        (void)argvine::parse(nullptr, "--", {"install", "--repo"}, program_option_set());
        FAIL() << "no exception";
    } catch (const argvine::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "a value must be provided for \"--repo\" option");
        // Reads the text through the base class, as a handler for std::exception would.
        const std::exception& base = e;
        EXPECT_STREQ(base.what(), "a value must be provided for \"--repo\" option");
    }
    EXPECT_NO_THROW((void)argvine::parse(nullptr, "--", {"list"}, program_option_set()));
}

TEST(argvine_parse, error_text_is_cleared_on_success) {
    // Starts with old text so that a parse which leaves the string alone on success would be
    // noticed.
    std::string error = "stale";
    (void)argvine::parse(&error, "--", {"list"}, program_option_set());
    EXPECT_EQ(error, "");
}

TEST(argvine_parse, declared_set_is_not_changed) {
    // The declared set can be parsed against repeatedly, since the values land only in the
    // returned set.
    const program_options declared = program_option_set();
    const program_options parsed = argvine::parse(nullptr, "--", {"install", "foo", "-y"}, declared);
    EXPECT_TRUE(parsed.has_value<yes_tag>());
    EXPECT_FALSE(declared.has_value<yes_tag>());
    EXPECT_FALSE(declared.has_value<cmd_tag>());
}

TEST(argvine_parse, positional_words_in_declaration_order) {
    const program_options r = parse_ok({"install", "foo"});
    EXPECT_EQ(r.value<cmd_tag>(), command::install);
    EXPECT_EQ(r.value<package_tag>(), "foo");
    // Tabs, carriage returns and newlines are trimmed along with blanks, before the word is
    // matched to a command or stored.
    const program_options t = parse_ok({"\t install  ", " foo\r\n"});
    EXPECT_EQ(t.value<cmd_tag>(), command::install);
    EXPECT_EQ(t.value<package_tag>(), "foo");
    // The package is optional for the parser whatever the command is; list is accepted without
    // one.
    const program_options l = parse_ok({"list"});
    EXPECT_FALSE(l.has_value<package_tag>());
    for (auto [text, c] : std::vector<std::pair<std::string, command>>{{"install", command::install},
                                                                      {"uninstall", command::uninstall},
                                                                      {"upgrade", command::upgrade},
                                                                      {"plan", command::plan},
                                                                      {"update", command::update},
                                                                      {"list", command::list}}) {
        EXPECT_EQ(parse_ok({text}).value<cmd_tag>(), c);
    }
}

TEST(argvine_parse, repo_values) {
    EXPECT_EQ(parse_ok({"update", "--repo=https://x/y/"}).value<repo_tag>(), "https://x/y/");
    // An empty value after the equals sign is a given value, unlike a bare --repo, which is an
    // error.
    const program_options empty = parse_ok({"update", "--repo="});
    ASSERT_TRUE(empty.has_value<repo_tag>());
    EXPECT_EQ(empty.value<repo_tag>(), "");
    // Only the first equals sign splits the word, so the value is a=b.
    EXPECT_EQ(parse_ok({"update", "--repo=a=b"}).value<repo_tag>(), "a=b");
    // With the default syntax a repeat is no error and the last value wins.
    EXPECT_EQ(parse_ok({"update", "--repo=one", "--repo=two"}).value<repo_tag>(), "two");
    // Trimming happens before the split: the value keeps no trailing blank.
    EXPECT_EQ(parse_ok({"update", "--repo=x "}).value<repo_tag>(), "x");
    // Blanks right after the dashes are dropped, so this reads as repo. A blank between the name
    // and the equals sign is kept and makes the name unknown.
    EXPECT_EQ(parse_ok({"update", "-- repo=x"}).value<repo_tag>(), "x");
}

TEST(argvine_parse, bool_values) {
    // Only the exact texts true and 1 mean true. Anything else here, yes and TRUE included,
    // converts to false without an error, so a caller can't tell a typo from a plain false.
    EXPECT_FALSE(parse_ok({"list", "--dryrun=yes"}).value<dryrun_tag>());
    EXPECT_TRUE(parse_ok({"list", "--dryrun=yes"}).has_value<dryrun_tag>());
    EXPECT_TRUE(parse_ok({"list", "--dryrun=true"}).value<dryrun_tag>());
    EXPECT_TRUE(parse_ok({"list", "--dryrun=1"}).value<dryrun_tag>());
    EXPECT_FALSE(parse_ok({"list", "--dryrun=TRUE"}).value<dryrun_tag>());
    EXPECT_FALSE(parse_ok({"list", "--dryrun="}).value<dryrun_tag>());
    // A bool option needs no value; being named is enough to make it true.
    EXPECT_TRUE(parse_ok({"list", "--dryrun"}).value<dryrun_tag>());
    EXPECT_TRUE(parse_ok({"list", "-y=1"}).value<yes_tag>());
    // Given and false is a state of its own: has_value holds while the value is false.
    const program_options y0 = parse_ok({"list", "-y=0"});
    ASSERT_TRUE(y0.has_value<yes_tag>());
    EXPECT_FALSE(y0.value<yes_tag>());
    EXPECT_TRUE(parse_ok({"list", "-y"}).value<yes_tag>());
}

TEST(argvine_parse, vstatic_false_and_vshared_alone_are_accepted) {
    // The not-relation looks for the other option, not at the value, and --vshared was never
    // given.
    const program_options r = parse_ok({"list", "--vstatic=false"});
    EXPECT_FALSE(r.value<vstatic_tag>());
    EXPECT_FALSE(r.has_value<vshared_tag>());
}

TEST(argvine_parse, connections_values) {
    // A 0x prefix selects hexadecimal, so 0x10 is 16.
    EXPECT_EQ(parse_ok({"list", "--connections=0x10"}).value<connections_tag>(), 16u);
    // Conversion stops at the first character that is not a digit and keeps what came before.
    EXPECT_EQ(parse_ok({"list", "--connections=12abc"}).value<connections_tag>(), 12u);
    const program_options none = parse_ok({"list"});
    EXPECT_FALSE(none.has_value<connections_tag>());
    // The default never counts as given. Code that wants 6 here must ask effective, since
    // has_value stays false.
    EXPECT_EQ(none.effective<connections_tag>(), std::optional<std::uint64_t>(6));
}

TEST(argvine_parse, help_ends_the_parse) {
    // The words after --help are not even looked at, and the missing cmd is not reported.
    const program_options a = parse_ok({"--help", "nonsense", "--nosuch", "-q"});
    EXPECT_TRUE(a.has_value<argvine::details::help_tag>());
    EXPECT_FALSE(a.has_value<cmd_tag>());
    const program_options b = parse_ok({"-h"});
    EXPECT_TRUE(b.value<argvine::details::help_tag>());
    // -hy stops before y.
    const program_options c = parse_ok({"list", "-hy"});
    EXPECT_TRUE(c.has_value<argvine::details::help_tag>());
    EXPECT_FALSE(c.has_value<yes_tag>());
    // -h=VALUE ends it too, whatever the value.
    const program_options d = parse_ok({"-h=0", "--nosuch"});
    ASSERT_TRUE(d.has_value<argvine::details::help_tag>());
    EXPECT_FALSE(d.value<argvine::details::help_tag>());
    // --help=VALUE does not end it: the final checks run.
    const program_options e = parse_ok({"list", "--help=false", "--vshared"});
    EXPECT_TRUE(e.has_value<argvine::details::help_tag>());
    EXPECT_TRUE(e.has_value<vshared_tag>());
    EXPECT_EQ(parse_error({"--help=false", "--nosuch"}), "there is an extra \"--nosuch\" option was specified");
    // Options before the help option are kept.
    const program_options f = parse_ok({"install", "foo", "--help", "--vstatic", "--vshared"});
    EXPECT_EQ(f.value<package_tag>(), "foo");
}

TEST(argvine_parse, short_groups_left_to_right) {
    const program_options r = parse_ok({"list", "-yy"});
    EXPECT_TRUE(r.value<yes_tag>());
    // The message names the first unknown letter of the group, and y after it is not reached.
    EXPECT_EQ(parse_error({"list", "-vy"}), "there is an extra \"-v\" option was specified");
}

// ---- the unsigned converter ----

struct unsigned_case {
    std::string text;
    bool ok;
    std::uint64_t value;
};

TEST(argvine_converters, unsigned_64) {
    // The limits matter most here. 18446744073709551615 is the largest 64-bit value and one more
    // fails instead of wrapping. In hexadecimal, 16 digits fit and a nonzero 17th does not, but
    // leading zeros don't count. A bare 0x gives 0 while 0xg fails, and 0x0g gives 0 because one
    // digit was read first. Signs and leading blanks are refused, since trimming belongs to the
    // parse and not to the converter.
    const std::vector<unsigned_case> cases = {
        {"12", true, 12},
        {"12abc", true, 12},
        {"0x1f", true, 31},
        {"0X1F", true, 31},
        {"0xAbC", true, 0xabc},
        {"0x0g", true, 0},
        {"0x", true, 0},
        {"0X", true, 0},
        {"007", true, 7},
        {"0", true, 0},
        {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", false, 0},
        {"0xffffffffffffffff", true, std::numeric_limits<std::uint64_t>::max()},
        {"0x0000ffffffffffffffff", true, std::numeric_limits<std::uint64_t>::max()},
        {"0x10000000000000000", false, 0},
        {"0x1ffffffffffffffff", false, 0},
        {"0xg", false, 0},
        {"0x-1", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"", false, 0},
        {"abc", false, 0},
    };
    for (const unsigned_case& c : cases) {
        // 99 is not among the expected values, so a converter that reports success without writing
        // would be caught.
        std::uint64_t value = 99;
        const bool ok = argvine::details::from_string_impl(value, c.text);
        EXPECT_EQ(ok, c.ok) << "text: \"" << c.text << "\"";
        if (c.ok && ok) {
            EXPECT_EQ(value, c.value) << "text: \"" << c.text << "\"";
        }
    }
}

TEST(argvine_converters, bool_and_string) {
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"1", true}, {"false", false}, {"yes", false}, {"TRUE", false}, {"", false}, {"01", false}}) {
        // Starts as the opposite of the expected result, so the converter must really write it.
        bool value = !expected;
        EXPECT_TRUE(argvine::details::convert_bool(value, text));
        EXPECT_EQ(value, expected) << text;
    }
    std::string s;
    // Inner and outer blanks are kept; any trimming has been done before the converter is called.
    EXPECT_TRUE(argvine::details::convert_string(s, " a b "));
    EXPECT_EQ(s, " a b ");
}

// ---- relations on a small set of its own ----

struct alpha_tag {};
struct beta_tag {};
struct gamma_tag {};
struct delta_tag {};
struct word_tag {};

using small_set = argvine::args_pack<argvine::option<word_tag, std::string>, argvine::option<alpha_tag, bool>,
                                     argvine::option<beta_tag, bool>, argvine::option<gamma_tag, std::string>,
                                     argvine::option<delta_tag, bool>>;

// Builds a set where only alpha has relations. Both word and gamma are required, so most relation
// tests pass "w" and "--gamma=x" merely to get past the required check. The lists hold string
// views, so the names must outlive the set; the tests use literals.
small_set make_small(std::vector<std::string_view> alpha_and, std::vector<std::string_view> alpha_or,
                     std::vector<std::string_view> alpha_not) {
    small_set s;
    auto& word = s.get<word_tag>();
    word.positional = true;
    word.required = true;
    auto& alpha = s.get<alpha_tag>();
    alpha.and_list = std::move(alpha_and);
    alpha.or_list = std::move(alpha_or);
    alpha.not_list = std::move(alpha_not);
    s.get<gamma_tag>().required = true;
    return s;
}

// Returns the empty string when the words satisfy the set, as parse_error does for the program's
// table.
std::string small_error(const small_set& set, std::vector<std::string_view> args) {
    std::string error;
    (void)argvine::parse(&error, "--", args, set);
    return error;
}

TEST(argvine_relations, required_named_and_positional) {
    const small_set s = make_small({}, {}, {});
    // Word and gamma are both missing, and the one declared first is reported. A positional option
    // is named without dashes.
    EXPECT_EQ(small_error(s, {}), "no required \"word\" option was specified");
    EXPECT_EQ(small_error(s, {"w"}), "no required \"--gamma\" option was specified");
    // An empty value satisfies a required option.
    EXPECT_EQ(small_error(s, {"w", "--gamma="}), "");
}

TEST(argvine_relations, and_list) {
    const small_set s = make_small({"beta", "gamma", "delta"}, {}, {});
    // The and-list binds only when alpha itself is given.
    EXPECT_EQ(small_error(s, {"w", "--gamma=x"}), "");
    // Gamma was given, so only the partners still missing are named, in the order of the list.
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha"}),
              "the \"--alpha\" option must be used together with \"--beta, --delta\"");
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha", "--delta"}),
              "the \"--alpha\" option must be used together with \"--beta\"");
    // A partner given as false still counts as present.
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha", "--delta", "--beta=false"}), "");
}

TEST(argvine_relations, or_list_counts_given_options) {
    const small_set two = make_small({}, {"beta", "delta"}, {});
    // Checked whether or not alpha itself was given.
    EXPECT_EQ(small_error(two, {"w", "--gamma=x"}),
              "the \"--alpha\" option must be used together with one of \"--beta\", \"--delta\"");
    // Exactly one of the list must be given: none fails, and so do both. The message names the
    // whole list either way.
    EXPECT_EQ(small_error(two, {"w", "--gamma=x", "--beta", "--delta"}),
              "the \"--alpha\" option must be used together with one of \"--beta\", \"--delta\"");
    EXPECT_EQ(small_error(two, {"w", "--gamma=x", "--delta"}), "");
    const small_set one = make_small({}, {"beta"}, {});
    // With a single name in the list the wording drops "one of".
    EXPECT_EQ(small_error(one, {"w", "--gamma=x"}), "the \"--alpha\" option must be used together with \"--beta\"");
}

TEST(argvine_relations, not_list_names_only_the_conflicting) {
    const small_set s = make_small({}, {}, {"beta", "gamma", "delta"});
    // Beta is in the list but was not given, so the message leaves it out.
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha", "--delta"}),
              "the \"--alpha\" option can't be used together with one of \"--gamma\", \"--delta\"");
    // Gamma and delta may appear together; the relation matters only once alpha is given.
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--delta"}), "");
    const small_set t = make_small({}, {}, {"beta", "delta"});
    // Given as 0 is still given, and a single conflict has the shorter wording.
    EXPECT_EQ(small_error(t, {"w", "--gamma=x", "--alpha", "--delta=0"}),
              "the \"--alpha\" option can't be used together with \"--delta\"");
}

// The order is required, and, or, not. Each call settles the problem reported by the one before
// while later ones remain: in the second call beta and delta are both absent and gamma conflicts,
// yet only the and-list is reported.
TEST(argvine_relations, checks_run_in_order) {
    const small_set s = make_small({"beta"}, {"delta"}, {"gamma"});
    EXPECT_EQ(small_error(s, {"--alpha"}), "no required \"word\" option was specified");
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha"}),
              "the \"--alpha\" option must be used together with \"--beta\"");
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha", "--beta"}),
              "the \"--alpha\" option must be used together with \"--delta\"");
    EXPECT_EQ(small_error(s, {"w", "--gamma=x", "--alpha", "--beta", "--delta"}),
              "the \"--alpha\" option can't be used together with \"--gamma\"");
}

TEST(argvine_relations, validator_and_converter_messages_for_named_and_short) {
    small_set s = make_small({}, {}, {});
    auto& gamma = s.get<gamma_tag>();
    gamma.short_name = 'g';
    gamma.validator = [](std::string_view v) { return v != "bad"; };
    // A converter fills the target and returns true, or returns false to have the text reported as
    // not convertible. The validator lets "nope" through so that this branch is reached.
    gamma.converter = [](std::string& t, std::string_view v) {
        if (v == "nope") return false;
        t = v;
        return true;
    };
    EXPECT_EQ(small_error(s, {"w", "--gamma=bad"}), "an invalid value \"bad\" was received for \"--gamma\" option");
    EXPECT_EQ(small_error(s, {"w", "--gamma=nope"}), "can't convert value \"nope\" for \"--gamma\" option");
    // The message uses the spelling that was typed, -g here and --gamma above, although both set
    // the same option.
    EXPECT_EQ(small_error(s, {"w", "-g=bad"}), "an invalid value \"bad\" was received for \"-g\" option");
    EXPECT_EQ(small_error(s, {"w", "-g=nope"}), "can't convert value \"nope\" for \"-g\" option");
    // A string option has no value to fall back on when named alone, unlike a bool.
    EXPECT_EQ(small_error(s, {"w", "-g"}), "a value must be provided for \"-g\" option");
    EXPECT_EQ(small_error(s, {"w", "-g=ok"}), "");
    // The same two functions on a positional option, whose messages carry the name without dashes.
    auto& word = s.get<word_tag>();
    word.validator = [](std::string_view v) { return v != "bad"; };
    word.converter = [](std::string& t, std::string_view v) {
        if (v == "nope") return false;
        t = v;
        return true;
    };
    EXPECT_EQ(small_error(s, {"bad"}), "an invalid value \"bad\" was received for \"word\" option");
    EXPECT_EQ(small_error(s, {"nope"}), "can't convert value \"nope\" for \"word\" option");
}

// The syntax choices beyond "--NAME=VALUE": values in the next word, "--" ending
// the options, refused repeats, list options and the caller's own wording.
struct list_tag {};
using syntax_set = argvine::args_pack<argvine::option<word_tag, std::string>, argvine::option<gamma_tag, std::string>,
                                      argvine::option<list_tag, std::vector<std::string>>,
                                      argvine::option<alpha_tag, bool>>;

// Word is positional but not required here, so calls that give no positional word can succeed.
syntax_set make_syntax_set() {
    syntax_set s;
    s.get<word_tag>().positional = true;
    return s;
}

// Switches on all three choices together. A parse called without a syntax argument uses none of
// them, as the later calls show.
argvine::syntax all_syntax() {
    argvine::syntax rules;
    rules.value_in_next_word = true;
    rules.double_dash_ends_options = true;
    rules.refuse_repeats = true;
    return rules;
}

TEST(argvine_syntax, next_word_values_double_dash_and_lists) {
    std::string error;
    // Read in order: --gamma takes --alpha as its value, --list takes a and then adds b, the
    // second --alpha is the flag itself, and after the lone "--" the word --w is positional.
    // Repeats are refused, yet the list option may come twice because it collects.
    const syntax_set s = argvine::parse(&error, "--",
                                        {"--gamma", "--alpha", "--list", "a", "--list=b", "--alpha", "--", "--w"},
                                        make_syntax_set(), all_syntax());
    ASSERT_EQ(error, "");
    EXPECT_EQ(s.value<gamma_tag>(), "--alpha");  // the next word, whatever it looks like
    EXPECT_EQ(s.value<list_tag>(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s.value<alpha_tag>());
    EXPECT_EQ(s.value<word_tag>(), "--w");
    // Without the choices, the same words read as before.
    (void)argvine::parse(&error, "--", {"--gamma", "x"}, make_syntax_set());
    EXPECT_EQ(error, "a value must be provided for \"--gamma\" option");
    const syntax_set later = argvine::parse(&error, "--", {"--gamma=1", "--gamma=2"}, make_syntax_set());
    EXPECT_EQ(later.value<gamma_tag>(), "2");
}

TEST(argvine_syntax, problems_in_standard_and_own_words) {
    // The first case repeats gamma in two spellings, with an equals sign and with the next word,
    // and both count as the same option. In the third, --w already fills the only positional
    // option, so y has no place.
    const std::vector<error_case> cases = {
        {{"--gamma=1", "--gamma", "2"}, "\"--gamma\" option was given more than once"},
        {{"--gamma"}, "a value must be provided for \"--gamma\" option"},  // no next word
        {{"--", "--w", "y"}, "there is an extra \"y\" positional was specified"},
        {{"--nosuch", "1"}, "there is an extra \"--nosuch\" option was specified"},
    };
    for (const error_case& c : cases) {
        std::string error;
        (void)argvine::parse(&error, "--", c.args, make_syntax_set(), all_syntax());
        EXPECT_EQ(error, c.message) << ::testing::PrintToString(c.args);
    }
    argvine::syntax own = all_syntax();
    std::vector<argvine::problem> seen;
    // Whatever describe returns becomes the error text. It gets the problem as data, so a caller
    // can word it anew or, as here, wrap the standard message. The lambda holds seen by reference,
    // so seen must outlive the parse.
    own.describe = [&](const argvine::problem& p) {
        seen.push_back(p);
        return "own: " + argvine::standard_message(p);
    };
    std::string error;
    (void)argvine::parse(&error, "--", {"--alpha", "--alpha"}, make_syntax_set(), own);
    EXPECT_EQ(error, "own: \"--alpha\" option was given more than once");
    // One problem leads to one call, and the ASSERT also guards the indexing below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, argvine::problem_kind::repeated);
    EXPECT_EQ(seen[0].option, "--alpha");
}

}  // namespace
}  // namespace tessary::install
