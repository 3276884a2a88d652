// The program's option table and the command texts.
#include "app/option_table.hpp"

#include <array>
#include <utility>

namespace tessary::install {
namespace {

// Read in both directions, by to_string and command_from_text, so printing and parsing cannot
// drift apart. The size must equal the number of rows: a spare element would be value-initialised,
// and its empty text would then match empty input.
constexpr std::array<std::pair<command, std::string_view>, 6> command_texts{{
    {command::install, "install"},
    {command::uninstall, "uninstall"},
    {command::upgrade, "upgrade"},
    {command::plan, "plan"},
    {command::update, "update"},
    {command::list, "list"},
}};

// Tag cannot be deduced from the description, so callers spell it out, and it alone makes each
// flag a distinct type.
template <class Tag>
argvine::option<Tag, bool> flag(std::string_view description) {
    argvine::option<Tag, bool> o;
    o.type_text = "bool";
    o.description = description;
    return o;
}

}  // namespace

std::string_view to_string(command c) noexcept {
    for (const auto& [value, text] : command_texts) {
        if (value == c) return text;
    }
    // A value without a row gives empty text rather than an error.
    return {};
}

std::optional<command> command_from_text(std::string_view text) noexcept {
    // The match is exact and case-sensitive: "plan" is found, while "Plan" and "pla" give nullopt.
    for (const auto& [value, name] : command_texts) {
        if (name == text) return value;
    }
    return std::nullopt;
}

bool is_command_text(std::string_view text) { return command_from_text(text).has_value(); }

bool convert_command(command& target, std::string_view text) {
    const std::optional<command> c = command_from_text(text);
    if (!c) return false;
    // Reached only after a match, so a rejected text leaves target as it was.
    target = *c;
    return true;
}

program_options program_option_set() {
    argvine::option<cmd_tag, command> cmd;
    cmd.type_text = "command";
    cmd.description = "command";
    cmd.required = true;
    cmd.positional = true;
    // Both hooks go through command_from_text, so the validator accepts exactly the texts the
    // converter can turn into a command.
    cmd.validator = &is_command_text;
    cmd.converter = &convert_command;

    // Positional like cmd but not marked required, since update, for one, runs without a package.
    argvine::option<package_tag, std::string> package;
    package.type_text = "std::string";
    package.description = "package name or name@version";
    package.positional = true;

    argvine::option<repo_tag, std::string> repo;
    repo.type_text = "std::string";
    repo.description = "CDN base URL for the selected tree";

    auto vshared = flag<vshared_tag>("Use {root}/shared (default)");
    // Each of the pair names the other, so the exclusion is declared from both sides; renaming one
    // option means changing the other's list too.
    vshared.not_list = {"vstatic"};
    auto vstatic = flag<vstatic_tag>("Use {root}/static");
    vstatic.not_list = {"vshared"};

    auto yes = flag<yes_tag>("Do not prompt before install");
    yes.short_name = 'y';

    argvine::option<connections_tag, std::uint64_t> connections;
    connections.type_text = "long long unsigned int";
    connections.description = "Max concurrent HTTPS connections";
    connections.default_value = 6;

    // The arguments follow the type list of program_options. A new option needs a place in both,
    // at the same position.
    return program_options(std::move(cmd), std::move(package), std::move(repo), std::move(vshared),
                           std::move(vstatic), flag<dryrun_tag>("Plan only, no download or unpack"),
                           flag<json_tag>("JSON output for plan"), std::move(yes),
                           flag<force_tag>("Re-unpack installed archives"), flag<verbose_tag>("Verbose output"),
                           std::move(connections),
                           flag<installed_tag>("List installed archives in the selected tree"),
                           flag<available_tag>("List packages from the selected tree index"),
                           argvine::help_option());
}

// Values are fetched by tag, not by position, so the order of these lines is free. An option
// without a line here never reaches global_options, and the engine would not see it.
global_options make_global_options(const program_options& parsed) {
    global_options o;
    o.cmd = parsed.effective<cmd_tag>();
    o.package = parsed.effective<package_tag>();
    o.repo = parsed.effective<repo_tag>();
    o.vshared = parsed.effective<vshared_tag>();
    o.vstatic = parsed.effective<vstatic_tag>();
    o.dryrun = parsed.effective<dryrun_tag>();
    o.json = parsed.effective<json_tag>();
    o.yes = parsed.effective<yes_tag>();
    o.force = parsed.effective<force_tag>();
    o.verbose = parsed.effective<verbose_tag>();
    o.connections = parsed.effective<connections_tag>();
    o.installed = parsed.effective<installed_tag>();
    o.available = parsed.effective<available_tag>();
    return o;
}

}  // namespace tessary::install
