// argvine: the parse and the help listing over type-erased options.
#include "argvine/argvine.hpp"

#include <limits>

namespace argvine::details {
namespace {

constexpr std::string_view blanks = " \t\n\r";

// Returns a view into the same characters, so it lives no longer than `text`. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Adds the quotes only; a quote inside the text is not escaped.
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

// A short_name of 0 means the option has none, so it is skipped even if the letter searched for is
// 0.
option_ref* find_by_short(std::vector<option_ref>& options, char letter) {
    for (option_ref& o : options) {
        if (o.short_name != 0 && o.short_name == letter) return &o;
    }
    return nullptr;
}

// A name that no option carries counts as not given: in an and-list it is always missing, in a
// not-list it never conflicts.
bool named_has_value(const std::vector<option_ref>& options, std::string_view name) {
    const option_ref* o = find_by_name(options, name);
    return o != nullptr && o->has_value();
}

// Outcome of examining one argument.
enum class step { next, stop_parse, failed };

// The state of one parse. parse_options feeds the words to argument() in order and goes on only
// while it gets step::next; final_checks() runs once, after the last word. `error` has a meaning
// only after a step has failed.
struct parser {
    std::string_view prefix;
    std::vector<option_ref>& options;
    const syntax& rules;
    std::string error;
    bool options_ended = false;

    // Callers take an empty error for success, so the text returned by `describe` must not be
    // empty.
    step fail(problem p) {
        error = rules.describe ? rules.describe(p) : standard_message(p);
        return step::failed;
    }

    // Lists are exempt because they gather values. has_value() sees given values only, so
    // replacing a default is not a repeat.
    bool repeated(const option_ref& o) const {
        return rules.refuse_repeats && !o.is_list && !o.positional && o.has_value();
    }

    // A bool option given without a value.
    step set_flag(option_ref& o, std::string_view display) {
        if (repeated(o)) return fail({problem_kind::repeated, std::string(display), {}, {}});
        // The flag goes through the option's own converter as the text "true", without asking the
        // validator.
        o.store("true");
        return o.is_help ? step::stop_parse : step::next;
    }

    // DISPLAY is "--NAME", "-C" or a positional NAME; VALUE as received.
    step assign(option_ref& o, std::string_view display, std::string_view value) {
        if (repeated(o)) return fail({problem_kind::repeated, std::string(display), {}, {}});
        // The validator sees the raw text before conversion, so a refused value leaves the option
        // as it was.
        if (!o.validate(value)) {
            return fail({problem_kind::invalid_value, std::string(display), std::string(value), {}});
        }
        if (!o.store(value)) {
            return fail({problem_kind::cannot_convert, std::string(display), std::string(value), {}});
        }
        return step::next;
    }

    // NEXT is the word after the argument, if any; taking it sets *used.
    step named(std::string_view argument, const std::string_view* next, bool* used) {
        const std::string_view text = trim(argument.substr(prefix.size()));
        // The first "=" divides name and value, so with prefix "--" the word "--define=a=b" gives
        // "define" and "a=b". Without "=", substr up to npos takes the whole text as the name.
        // "--define=" carries an empty value, which is not a missing one.
        const std::size_t eq = text.find('=');
        const std::string_view name = text.substr(0, eq);
        const std::string display = std::string(prefix) + std::string(name);
        option_ref* o = find_by_name(options, name);
        if (o == nullptr) return fail({problem_kind::unknown_option, display, {}, {}});
        if (o->positional) return fail({problem_kind::positional_as_named, display, {}, {}});
        if (eq == std::string_view::npos) {
            // A bool never takes the next word: "--verbose false" sets the flag and leaves "false"
            // to be read as an argument of its own. For other types the next word is taken as it
            // stands, even if it starts with the prefix.
            if (!o->is_bool) {
                if (rules.value_in_next_word && next != nullptr) {
                    *used = true;
                    return assign(*o, display, *next);
                }
                return fail({problem_kind::missing_value, display, {}, {}});
            }
            return set_flag(*o, display);
        }
        return assign(*o, display, text.substr(eq + 1));
    }

    // An absent `value` means no "=" was written; "-n=" passes an empty text instead. The next
    // word is never used here, so "-n 5" is a missing value when n is not a bool.
    step short_one(char letter, std::optional<std::string_view> value) {
        const std::string display = std::string("-") + letter;
        option_ref* o = find_by_short(options, letter);
        if (o == nullptr) return fail({problem_kind::unknown_option, display, {}, {}});
        if (!value) {
            if (!o->is_bool) return fail({problem_kind::missing_value, display, {}, {}});
            return set_flag(*o, display);
        }
        const step s = assign(*o, display, *value);
        if (s == step::failed) return s;
        return o->is_help ? step::stop_parse : step::next;
    }

    step short_group(std::string_view t) {
        // Only a single letter may have a value. "-n=5" has its "=" at 2, giving letter n and
        // value "5"; in "-ab=5" it is at 3 and in "-=5" at 1, and both are refused as a whole.
        const std::size_t eq = t.find('=', 1);
        if (eq != std::string_view::npos) {
            if (eq != 2) return fail({problem_kind::unknown_option, std::string(t), {}, {}});
            return short_one(t[1], t.substr(3));
        }
        // "-abc" sets a, b and c in turn. A failure or the help option ends the group, and letters
        // before it stay set.
        for (std::size_t i = 1; i < t.size(); ++i) {
            const step s = short_one(t[i], std::nullopt);
            if (s != step::next) return s;
        }
        return step::next;
    }

    // Words go to positionals in declaration order, each to the first one without a given value. A
    // default does not fill the slot, and a positional list is filled by a single word.
    step positional_word(std::string_view t) {
        for (option_ref& o : options) {
            if (o.positional && !o.has_value()) return assign(o, o.name, t);
        }
        return fail({problem_kind::extra_positional, {}, std::string(t), {}});
    }

    step argument(std::string_view argument, const std::string_view* next, bool* used) {
        if (options_ended) return positional_word(trim(argument));
        // Must come before the prefix test, which with prefix "--" would read the lone word as an
        // option with an empty name.
        if (rules.double_dash_ends_options && argument == "--") {
            options_ended = true;
            return step::next;
        }
        if (argument.substr(0, prefix.size()) == prefix) return named(argument, next, used);
        const std::string_view t = trim(argument);
        // A lone "-" is a positional, but "-5" is read as a short group. Words starting with "--"
        // that did not match the prefix, such as one with a blank in front, are positionals.
        if (t.size() >= 2 && t[0] == '-' && t[1] != '-') return short_group(t);
        return positional_word(t);
    }

    std::string display_name(const option_ref& o) const {
        return o.positional ? std::string(o.name) : std::string(prefix) + std::string(o.name);
    }

    std::string dashed(std::string_view name) const { return std::string(prefix) + std::string(name); }

    std::vector<std::string> all_dashed(const std::vector<std::string_view>& names) const {
        std::vector<std::string> out;
        for (std::string_view n : names) out.push_back(dashed(n));
        return out;
    }

    // Four passes, so a missing required option is reported before any broken relation, and
    // and-lists before or-lists before not-lists. Within a pass the first offender in declaration
    // order wins. Defaults do not count as given here, so a required option must appear even if it
    // has one.
    bool final_checks() {
        for (const option_ref& o : options) {
            if (o.required && !o.has_value()) {
                fail({problem_kind::missing_required, display_name(o), {}, {}});
                return false;
            }
        }
        for (const option_ref& o : options) {
            // An and-list binds only when its own option was given. All missing names are gathered
            // first, so one message can show them together.
            if (!o.has_value() || o.and_list->empty()) continue;
            std::vector<std::string_view> missing;
            for (std::string_view n : *o.and_list) {
                if (!named_has_value(options, n)) missing.push_back(n);
            }
            if (!missing.empty()) {
                fail({problem_kind::and_relation, dashed(o.name), {}, all_dashed(missing)});
                return false;
            }
        }
        for (const option_ref& o : options) {
            // Unlike the passes around it, this one does not ask whether the option itself was
            // given: exactly one name of its or-list must be. For a list of two, one given passes,
            // none or both fail.
            if (o.or_list->empty()) continue;
            std::size_t given = 0;
            for (std::string_view n : *o.or_list) {
                if (named_has_value(options, n)) ++given;
            }
            if (given != 1) {
                fail({problem_kind::or_relation, dashed(o.name), {}, all_dashed(*o.or_list)});
                return false;
            }
        }
        for (const option_ref& o : options) {
            // It is enough for one of two conflicting options to list the other, since every given
            // option is checked.
            if (!o.has_value() || o.not_list->empty()) continue;
            std::vector<std::string_view> conflicting;
            for (std::string_view n : *o.not_list) {
                if (named_has_value(options, n)) conflicting.push_back(n);
            }
            if (!conflicting.empty()) {
                fail({problem_kind::not_relation, dashed(o.name), {}, all_dashed(conflicting)});
                return false;
            }
        }
        return true;
    }
};

// With `quote` each item gets its own quotes; without, the caller can quote the joined text as one
// piece.
std::string join(const std::vector<std::string>& items, bool quote) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote ? quoted(items[i]) : items[i];
    }
    return out;
}

}  // namespace

// Never fails: "yes" or "TRUE" simply gives false. An option that should refuse such text needs a
// validator.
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
    // "0x1F" gives 31. A bare "0x" is too short for the prefix and is read as decimal, giving 0
    // and stopping at the "x".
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
        // Stops at the first character that is no digit, so "12ab" gives 12, while "-5", "0xZZ"
        // and an empty text have no digit at all and fail below. `target` is written only on
        // success.
        if (d < 0) break;
        // Tested before multiplying, so the value never wraps. In decimal, 1844674407370955161 may
        // still take a 5, which makes the 64-bit maximum, but not a 6.
        if (value > (max - static_cast<std::uint64_t>(d)) / base) return false;
        value = value * base + static_cast<std::uint64_t>(d);
        ++count;
    }
    if (count == 0) return false;
    target = value;
    return true;
}

std::string parse_options(std::string_view prefix, const std::vector<std::string_view>& arguments,
                          std::vector<option_ref>& options, const syntax& rules) {
    parser p{prefix, options, rules, {}};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        bool used_next = false;
        const std::string_view* next = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        const step s = p.argument(arguments[i], next, &used_next);
        if (s == step::failed) return p.error;
        // Returning here skips the final checks, so asking for help works even when required
        // options are absent.
        if (s == step::stop_parse) return {};
        // The next word was consumed as a value and must not be parsed again as an argument.
        if (used_next) ++i;
    }
    if (!p.final_checks()) return p.error;
    return {};
}

std::string format_help(std::string_view program_path, const std::vector<option_ref>& options) {
    // Either separator ends the directory part, so "/usr/bin/tool" gives "tool".
    const std::size_t slash = program_path.find_last_of("/\\");
    std::string out(slash == std::string_view::npos ? program_path : program_path.substr(slash + 1));
    out += ":\n";

    // All headers are built before any line is written, because the column width is that of the
    // longest one.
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
            // A positional shows its given value, else its default, else "*". This is why the
            // listing can differ between the declared set and a parsed one.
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

    // Names get a fixed "--" here, as in the headers above: the prefix used for parsing is not
    // passed to the listing.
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
        // `width` is at least the size of each header, so the subtraction cannot wrap.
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

namespace argvine {

std::string standard_message(const problem& p) {
    using details::join;
    using details::quoted;
    // A single name reads better without "one of", so the phrase is added from two names on.
    const std::string one_of = p.others.size() >= 2 ? "one of " : "";
    switch (p.kind) {
    case problem_kind::unknown_option: return "there is an extra " + quoted(p.option) + " option was specified";
    case problem_kind::positional_as_named: return quoted(p.option) + " is positional";
    case problem_kind::missing_value: return "a value must be provided for " + quoted(p.option) + " option";
    case problem_kind::invalid_value:
        return "an invalid value " + quoted(p.value) + " was received for " + quoted(p.option) + " option";
    case problem_kind::cannot_convert:
        return "can't convert value " + quoted(p.value) + " for " + quoted(p.option) + " option";
    case problem_kind::extra_positional: return "there is an extra " + quoted(p.value) + " positional was specified";
    case problem_kind::missing_required: return "no required " + quoted(p.option) + " option was specified";
    case problem_kind::and_relation:
        return "the " + quoted(p.option) + " option must be used together with " + quoted(join(p.others, false));
    case problem_kind::or_relation:
        return "the " + quoted(p.option) + " option must be used together with " + one_of + join(p.others, true);
    case problem_kind::not_relation:
        return "the " + quoted(p.option) + " option can't be used together with " + one_of + join(p.others, true);
    case problem_kind::repeated: return quoted(p.option) + " option was given more than once";
    }
    // Every kind returns inside the switch, which has no default so that a compiler can warn about
    // a new kind without a message. Only a value outside the enumeration gets here.
    return {};
}

}  // namespace argvine
