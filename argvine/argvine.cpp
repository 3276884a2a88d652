// argvine: the parse and the help listing over type-erased options.
#include "argvine/argvine.hpp"

#include <limits>

namespace argvine::details {
namespace {

constexpr std::string_view blanks = " \t\n\r";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

option_ref* find_by_name(std::vector<option_ref>& options, std::string_view name) {
    for (option_ref& o : options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

const option_ref* find_by_name(const std::vector<option_ref>& options, std::string_view name) {
    for (const option_ref& o : options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

option_ref* find_by_short(std::vector<option_ref>& options, char letter) {
    for (option_ref& o : options) {
        if (o.short_name != 0 && o.short_name == letter) return &o;
    }
    return nullptr;
}

bool named_has_value(const std::vector<option_ref>& options, std::string_view name) {
    const option_ref* o = find_by_name(options, name);
    return o != nullptr && o->has_value();
}

// Outcome of examining one argument.
enum class step { next, stop_parse, failed };

struct parser {
    std::string_view prefix;
    std::vector<option_ref>& options;
    std::string error;

    step fail(std::string message) {
        error = std::move(message);
        return step::failed;
    }

    // DISPLAY is "--NAME", "-C" or a positional NAME; VALUE as received.
    step assign(option_ref& o, std::string_view display, std::string_view value) {
        if (!o.validate(value)) {
            return fail("an invalid value " + quoted(value) + " was received for " + quoted(display) + " option");
        }
        if (!o.store(value)) {
            return fail("can't convert value " + quoted(value) + " for " + quoted(display) + " option");
        }
        return step::next;
    }

    step named(std::string_view argument) {
        const std::string_view text = trim(argument.substr(prefix.size()));
        const std::size_t eq = text.find('=');
        const std::string_view name = text.substr(0, eq);
        const std::string display = std::string(prefix) + std::string(name);
        option_ref* o = find_by_name(options, name);
        if (o == nullptr) return fail("there is an extra " + quoted(display) + " option was specified");
        if (o->positional) return fail(quoted(display) + " is positional");
        if (eq == std::string_view::npos) {
            if (!o->is_bool) return fail("a value must be provided for " + quoted(display) + " option");
            o->store("true");
            return o->is_help ? step::stop_parse : step::next;
        }
        return assign(*o, display, text.substr(eq + 1));
    }

    step short_one(char letter, std::optional<std::string_view> value) {
        const std::string display = std::string("-") + letter;
        option_ref* o = find_by_short(options, letter);
        if (o == nullptr) return fail("there is an extra " + quoted(display) + " option was specified");
        if (!value) {
            if (!o->is_bool) return fail("a value must be provided for " + quoted(display) + " option");
            o->store("true");
            return o->is_help ? step::stop_parse : step::next;
        }
        const step s = assign(*o, display, *value);
        if (s == step::failed) return s;
        return o->is_help ? step::stop_parse : step::next;
    }

    step short_group(std::string_view t) {
        const std::size_t eq = t.find('=', 1);
        if (eq != std::string_view::npos) {
            if (eq != 2) return fail("there is an extra " + quoted(t) + " option was specified");
            return short_one(t[1], t.substr(3));
        }
        for (std::size_t i = 1; i < t.size(); ++i) {
            const step s = short_one(t[i], std::nullopt);
            if (s != step::next) return s;
        }
        return step::next;
    }

    step positional_word(std::string_view t) {
        for (option_ref& o : options) {
            if (o.positional && !o.has_value()) return assign(o, o.name, t);
        }
        return fail("there is an extra " + quoted(t) + " positional was specified");
    }

    step argument(std::string_view argument) {
        if (argument.substr(0, prefix.size()) == prefix) return named(argument);
        const std::string_view t = trim(argument);
        if (t.size() >= 2 && t[0] == '-' && t[1] != '-') return short_group(t);
        return positional_word(t);
    }

    std::string display_name(const option_ref& o) const {
        return o.positional ? std::string(o.name) : std::string(prefix) + std::string(o.name);
    }

    std::string dashed(std::string_view name) const { return std::string(prefix) + std::string(name); }

    std::string join_dashed(const std::vector<std::string_view>& names, bool quote) const {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ", ";
            out += quote ? quoted(dashed(names[i])) : dashed(names[i]);
        }
        return out;
    }

    bool final_checks() {
        for (const option_ref& o : options) {
            if (o.required && !o.has_value()) {
                fail("no required " + quoted(display_name(o)) + " option was specified");
                return false;
            }
        }
        for (const option_ref& o : options) {
            if (!o.has_value() || o.and_list->empty()) continue;
            std::vector<std::string_view> missing;
            for (std::string_view n : *o.and_list) {
                if (!named_has_value(options, n)) missing.push_back(n);
            }
            if (!missing.empty()) {
                fail("the " + quoted(dashed(o.name)) + " option must be used together with " +
                     quoted(join_dashed(missing, false)));
                return false;
            }
        }
        for (const option_ref& o : options) {
            if (o.or_list->empty()) continue;
            std::size_t given = 0;
            for (std::string_view n : *o.or_list) {
                if (named_has_value(options, n)) ++given;
            }
            if (given != 1) {
                fail("the " + quoted(dashed(o.name)) + " option must be used together with " +
                     (o.or_list->size() >= 2 ? "one of " : "") + join_dashed(*o.or_list, true));
                return false;
            }
        }
        for (const option_ref& o : options) {
            if (!o.has_value() || o.not_list->empty()) continue;
            std::vector<std::string_view> conflicting;
            for (std::string_view n : *o.not_list) {
                if (named_has_value(options, n)) conflicting.push_back(n);
            }
            if (!conflicting.empty()) {
                fail("the " + quoted(dashed(o.name)) + " option can't be used together with " +
                     (conflicting.size() >= 2 ? "one of " : "") + join_dashed(conflicting, true));
                return false;
            }
        }
        return true;
    }
};

}  // namespace

bool convert_bool(bool& target, std::string_view text) {
    target = text == "true" || text == "1";
    return true;
}

bool convert_string(std::string& target, std::string_view text) {
    target.assign(text);
    return true;
}

bool from_string_impl(std::uint64_t& target, std::string_view text) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::uint64_t value = 0;
    std::size_t count = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        const int d = digit(c);
        if (d < 0) break;
        if (value > (max - static_cast<std::uint64_t>(d)) / base) return false;
        value = value * base + static_cast<std::uint64_t>(d);
        ++count;
    }
    if (count == 0) return false;
    target = value;
    return true;
}

std::string parse_options(std::string_view prefix, const std::vector<std::string_view>& arguments,
                          std::vector<option_ref>& options) {
    parser p{prefix, options, {}};
    for (std::string_view argument : arguments) {
        const step s = p.argument(argument);
        if (s == step::failed) return p.error;
        if (s == step::stop_parse) return {};
    }
    if (!p.final_checks()) return p.error;
    return {};
}

std::string format_help(std::string_view program_path, const std::vector<option_ref>& options) {
    const std::size_t slash = program_path.find_last_of("/\\");
    std::string out(slash == std::string_view::npos ? program_path : program_path.substr(slash + 1));
    out += ":\n";

    std::vector<std::string> headers;
    std::size_t width = 0;
    for (const option_ref& o : options) {
        std::string header;
        if (o.short_name != 0) {
            header += '-';
            header += o.short_name;
            header += ", ";
        }
        if (o.positional) {
            header += o.name;
            header += '=';
            if (auto v = o.value_text()) {
                header += *v;
            } else if (auto d = o.default_text()) {
                header += *d;
            } else {
                header += '*';
            }
        } else {
            header += "--";
            header += o.name;
            header += "=*";
        }
        width = std::max(width, header.size());
        headers.push_back(std::move(header));
    }

    auto list = [](const std::vector<std::string_view>& names) {
        std::string text;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) text += ", ";
            text += "--";
            text += names[i];
        }
        return text;
    };

    for (std::size_t i = 0; i < options.size(); ++i) {
        const option_ref& o = options[i];
        out += headers[i];
        out.append(width - headers[i].size(), ' ');
        out += ": \"";
        out += o.description;
        out += "\" (";
        out += o.type_text;
        out += o.required ? ", required" : ", optional";
        if (auto d = o.default_text()) out += ", default=\"" + *d + "\"";
        if (!o.and_list->empty()) out += ", and(" + list(*o.and_list) + ")";
        if (!o.or_list->empty()) out += ", or(" + list(*o.or_list) + ")";
        if (!o.not_list->empty()) out += ", not(" + list(*o.not_list) + ")";
        out += ")\n";
    }
    return out;
}

}  // namespace argvine::details
