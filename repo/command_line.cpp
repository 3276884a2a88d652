/*
 * Builds the option set for each publisher command and the syntax rules that they are all read
 * with. Three small templates produce text options that are optional, required or positional, and
 * the set functions pass them in the order of the pack types in the header. The rules turn parse
 * problems into the publisher's own messages, relying on how those templates set up their options.
 */
#include "repo/command_line.hpp"

namespace tessary::install::repo {
namespace {

bool non_empty(std::string_view text) { return !text.empty(); }

template <class Tag>
text_option<Tag> optional_text() {
    return {};
}

template <class Tag>
text_option<Tag> required_text() {
    text_option<Tag> o;
    o.required = true;
    // Makes "--key=" fail as invalid_value, which command_syntax words as a missing option, just
    // as if it had been left out.
    o.validator = &non_empty;
    return o;
}

// Sets no validator, so invalid_value, whose message names an option, does not arise from a
// positional word.
template <class Tag>
text_option<Tag> positional() {
    text_option<Tag> o;
    o.required = true;
    o.positional = true;
    return o;
}

}  // namespace

keygen_options keygen_option_set() {
    return keygen_options(required_text<private_key_tag>(), required_text<public_key_tag>(),
                          argvine::help_option());
}

// The {} fills the dep_tag slot: its value is a vector of strings, which the text helpers cannot
// build.
pack_options pack_option_set() {
    return pack_options(positional<staging_tag>(), required_text<repo_tag>(), required_text<name_tag>(),
                        required_text<version_tag>(), required_text<revision_tag>(), {},
                        optional_text<artifact_tag>(), optional_text<rule_tag>(), optional_text<type_tag>(),
                        optional_text<category_tag>(), optional_text<description_tag>(),
                        argvine::help_option());
}

index_options index_option_set() {
    return index_options(positional<dir_tag>(), required_text<variant_tag>(), required_text<key_tag>(),
                         optional_text<base_url_tag>(), optional_text<virustotal_tag>(),
                         optional_text<expires_in_tag>(), argvine::help_option());
}

verify_options verify_option_set() {
    return verify_options(positional<dir_tag>(), required_text<key_tag>(), optional_text<variant_tag>(),
                          argvine::help_option());
}

// The two {} are the root_tag and sign_tag lists, in that order.
trust_options trust_option_set() {
    return trust_options(positional<dir_tag>(), required_text<key_tag>(), {}, required_text<threshold_tag>(),
                         required_text<index_key_tag>(), {}, optional_text<expires_in_tag>(), argvine::help_option());
}

argvine::syntax command_syntax(std::string_view usage) {
    argvine::syntax rules;
    rules.value_in_next_word = true;
    rules.double_dash_ends_options = true;
    rules.refuse_repeats = true;
    // Cuts every trailing newline; for a text of newlines only, npos + 1 wraps to 0 and the line
    // is empty.
    std::string usage_line(usage.substr(0, usage.find_last_not_of('\n') + 1));
    // Captured by value, because the handler outlives this call and perhaps the text behind
    // `usage`.
    rules.describe = [usage_line](const argvine::problem& p) -> std::string {
        using argvine::problem_kind;
        switch (p.kind) {
        case problem_kind::unknown_option:
        case problem_kind::positional_as_named: return "unknown option: " + p.option;
        case problem_kind::missing_value: return "option " + p.option + " needs a value";
        case problem_kind::repeated: return "option " + p.option + " given more than once";
        // Only required options have a validator: an empty value counts as none.
        case problem_kind::invalid_value: return "missing option " + p.option;
        case problem_kind::missing_required:
            // The leading "--" tells a named option from a positional word, which is answered with
            // the usage text.
            return p.option.starts_with("--") ? "missing option " + p.option : usage_line;
        case problem_kind::extra_positional: return usage_line;
        default: return argvine::standard_message(p);
        }
    };
    return rules;
}

}  // namespace tessary::install::repo
