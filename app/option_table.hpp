#pragma once
// The program's option set for the argvine parser, in declaration
// order: cmd, package, repo, vshared, vstatic, dryrun, json, yes, force,
// verbose, connections, installed, available, help.
#include <cstdint>
#include <string>

#include "app/global_options.hpp"
#include "argvine/argvine.hpp"

namespace tessary::install {

struct cmd_tag {};
struct package_tag {};
struct repo_tag {};
struct vshared_tag {};
struct vstatic_tag {};
struct dryrun_tag {};
struct json_tag {};
struct yes_tag {};
struct force_tag {};
struct verbose_tag {};
struct connections_tag {};
struct installed_tag {};
struct available_tag {};

using program_options = argvine::args_pack<
    argvine::option<cmd_tag, command>,
    argvine::option<package_tag, std::string>,
    argvine::option<repo_tag, std::string>,
    argvine::option<vshared_tag, bool>,
    argvine::option<vstatic_tag, bool>,
    argvine::option<dryrun_tag, bool>,
    argvine::option<json_tag, bool>,
    argvine::option<yes_tag, bool>,
    argvine::option<force_tag, bool>,
    argvine::option<verbose_tag, bool>,
    argvine::option<connections_tag, std::uint64_t>,
    argvine::option<installed_tag, bool>,
    argvine::option<available_tag, bool>,
    argvine::option<argvine::details::help_tag, bool>>;

// The declared set, nothing given yet.
program_options program_option_set();

// The validator and converter of cmd.
bool is_command_text(std::string_view text);
bool convert_command(command& target, std::string_view text);

// The effective values of a successful parse.
global_options make_global_options(const program_options& parsed);

}  // namespace tessary::install
