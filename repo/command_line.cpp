#include "repo/command_line.hpp"

#include <algorithm>
#include <optional>

namespace tessary::install::repo {

bool parsed_args::has(std::string_view name) const { return values.find(name) != values.end(); }

std::string parsed_args::get(std::string_view name, std::string_view fallback) const {
    auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::string(fallback);
    return found->second.back();
}

const std::vector<std::string>& parsed_args::all(std::string_view name) const {
    static const std::vector<std::string> none;
    auto found = values.find(name);
    return found == values.end() ? none : found->second;
}

result<parsed_args> parse_args(std::span<const std::string> words,
                               std::span<const option_spec> options) {
    parsed_args out;
    bool options_done = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_done || word.size() < 2 || word[0] != '-') {
            out.positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            out.help = true;
            continue;
        }
        if (word.rfind("--", 0) != 0) return fail("unknown option: " + word);

        std::string_view body = std::string_view(word).substr(2);
        std::string_view name = body;
        std::optional<std::string> inline_value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            inline_value = std::string(body.substr(eq + 1));
        }
        auto known = std::find_if(options.begin(), options.end(),
                                 [&](const option_spec& s) { return s.name == name; });
        if (known == options.end()) return fail("unknown option: --" + std::string(name));

        std::string value;
        if (known->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < words.size()) {
                value = words[++i];
            } else {
                return fail("option --" + std::string(name) + " needs a value");
            }
        } else if (inline_value) {
            return fail("option --" + std::string(name) + " takes no value");
        }
        auto& slot = out.values[std::string(name)];
        if (!slot.empty() && !known->repeatable)
            return fail("option --" + std::string(name) + " given more than once");
        slot.push_back(std::move(value));
    }
    return out;
}

}  // namespace tessary::install::repo
