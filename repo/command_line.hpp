#pragma once
// The publisher's command lines, read with argvine: positional words, options
// as "--name value" or "--name=value", "--" ending the options, and each option
// at most once except --dep. Messages keep the publisher's own wording.
#include <string>
#include <string_view>
#include <vector>

#include "argvine/argvine.hpp"

namespace tessary::install::repo {

struct staging_tag {};
struct dir_tag {};
struct private_key_tag {
    static constexpr std::string_view name = "private-key";
};
struct public_key_tag {
    static constexpr std::string_view name = "public-key";
};
struct repo_tag {};
struct name_tag {};
struct version_tag {};
struct revision_tag {};
struct dep_tag {};
struct artifact_tag {};
struct rule_tag {};
struct type_tag {};
struct category_tag {};
struct description_tag {};
struct variant_tag {};
struct key_tag {};
struct base_url_tag {
    static constexpr std::string_view name = "base-url";
};
struct virustotal_tag {};
struct expires_in_tag {
    static constexpr std::string_view name = "expires-in";
};
struct root_tag {};
struct threshold_tag {};
struct index_key_tag {
    static constexpr std::string_view name = "index-key";
};
struct sign_tag {};

template <class Tag>
using text_option = argvine::option<Tag, std::string>;
using help_flag = argvine::option<argvine::details::help_tag, bool>;

using keygen_options = argvine::args_pack<text_option<private_key_tag>, text_option<public_key_tag>, help_flag>;
using pack_options =
    argvine::args_pack<text_option<staging_tag>, text_option<repo_tag>, text_option<name_tag>,
                       text_option<version_tag>, text_option<revision_tag>,
                       argvine::option<dep_tag, std::vector<std::string>>, text_option<artifact_tag>,
                       text_option<rule_tag>, text_option<type_tag>, text_option<category_tag>,
                       text_option<description_tag>, help_flag>;
using index_options = argvine::args_pack<text_option<dir_tag>, text_option<variant_tag>, text_option<key_tag>,
                                         text_option<base_url_tag>, text_option<virustotal_tag>,
                                         text_option<expires_in_tag>, help_flag>;
using verify_options =
    argvine::args_pack<text_option<dir_tag>, text_option<key_tag>, text_option<variant_tag>, help_flag>;
using trust_options =
    argvine::args_pack<text_option<dir_tag>, text_option<key_tag>, argvine::option<root_tag, std::vector<std::string>>,
                       text_option<threshold_tag>, text_option<index_key_tag>,
                       argvine::option<sign_tag, std::vector<std::string>>, text_option<expires_in_tag>, help_flag>;

// Required options must be given with a non-empty value.
keygen_options keygen_option_set();
pack_options pack_option_set();
index_options index_option_set();
verify_options verify_option_set();
trust_options trust_option_set();

// The syntax every command is read with. A missing or extra positional word is
// answered with the command's usage text, `usage` (without its last newline).
argvine::syntax command_syntax(std::string_view usage);

// The text of an optional option, empty when it was not given.
template <class Tag, class Pack>
std::string text_or_empty(const Pack& args) {
    return args.template effective<Tag>().value_or(std::string());
}

}  // namespace tessary::install::repo
