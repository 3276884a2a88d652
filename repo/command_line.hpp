#pragma once
// A small option reader for the publisher's commands: positional words and
// "--name value", "--name=value" or "--flag" options, each checked against the
// command's own table so a misspelt option is an error, not silently ignored.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

struct option_spec {
    std::string_view name;  // without the leading dashes
    bool takes_value = true;
    bool repeatable = false;
};

struct parsed_args {
    std::vector<std::string> positionals;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    bool help = false;

    bool has(std::string_view name) const;
    // The single value of an option, or `fallback` when it was not given.
    std::string get(std::string_view name, std::string_view fallback = {}) const;
    const std::vector<std::string>& all(std::string_view name) const;
};

// Reads the words after the command word; "--help"/"-h" are always accepted.
result<parsed_args> parse_args(std::span<const std::string> words,
                               std::span<const option_spec> options);

}  // namespace tessary::install::repo
