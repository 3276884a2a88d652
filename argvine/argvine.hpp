#pragma once
// argvine: a small declarative option library. A program declares its options
// as an ordered, typed set (args_pack of option<Tag, T>); parse() fills a copy
// of the set from the argument words and reports the first problem as one line
// of English text; help_text() renders the help listing from the same set.
//
// An option's name is its tag type's unqualified name without the "_tag"
// suffix (cmd_tag gives "cmd"), fixed at compile time; a tag may instead
// declare `static constexpr std::string_view name`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace argvine {

// Thrown by parse() when no error text is supplied.
class invalid_argument : public std::exception {
public:
    explicit invalid_argument(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// What went wrong in a parse, for programs that word their own messages.
enum class problem_kind {
    unknown_option,      // option: "--NAME", "-C" or the whole short group
    positional_as_named, // option: "--NAME"
    missing_value,       // option: "--NAME" or "-C"
    invalid_value,       // option, value
    cannot_convert,      // option, value
    extra_positional,    // value: the word
    missing_required,    // option: "--NAME", or NAME of a positional
    and_relation,        // option, others: the missing ones
    or_relation,         // option, others: the whole or-list
    not_relation,        // option, others: the conflicting ones
    repeated,            // option: given twice (only with syntax::refuse_repeats)
};

struct problem {
    problem_kind kind;
    std::string option;
    std::string value;
    std::vector<std::string> others;  // "--NAME" each
};

// The message argvine itself gives for a problem.
std::string standard_message(const problem& p);

// Choices beyond the default syntax, which reads "--NAME=VALUE" only, lets a
// later value replace an earlier one and words messages with standard_message.
struct syntax {
    // "--NAME VALUE": a non-bool option without "=" takes the next word.
    bool value_in_next_word = false;
    // A lone "--" makes every later word positional.
    bool double_dash_ends_options = false;
    // Giving an option that is not a list twice is a problem.
    bool refuse_repeats = false;
    // Words the message; empty means standard_message.
    std::function<std::string(const problem&)> describe;
};

namespace details {

// The tag of the built-in help option.
struct help_tag {};

// ---- compile-time option names -------------------------------------------

template <class T>
constexpr std::string_view raw_type_name() {
#if defined(_MSC_VER) && !defined(__clang__)
    return __FUNCSIG__;
#else
    return __PRETTY_FUNCTION__;
#endif
}

// The decorated text around the type in raw_type_name, measured on int.
inline constexpr std::size_t raw_prefix_length = raw_type_name<int>().find("int");
inline constexpr std::size_t raw_suffix_length =
    raw_type_name<int>().size() - raw_prefix_length - std::string_view("int").size();

constexpr std::string_view strip_type_keyword(std::string_view text) {
    for (std::string_view keyword : {std::string_view("struct "), std::string_view("class "),
                                     std::string_view("enum ")}) {
        if (text.substr(0, keyword.size()) == keyword) return text.substr(keyword.size());
    }
    return text;
}

// "a::b::cmd_tag" -> "cmd"
constexpr std::string_view option_name_from_type_name(std::string_view full) {
    full = strip_type_keyword(full);
    const std::size_t colons = full.rfind("::");
    std::string_view name = colons == std::string_view::npos ? full : full.substr(colons + 2);
    constexpr std::string_view suffix = "_tag";
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        name = name.substr(0, name.size() - suffix.size());
    }
    return name;
}

template <class Tag>
constexpr std::string_view compute_tag_name() {
    if constexpr (requires { std::string_view(Tag::name); }) {
        return std::string_view(Tag::name);
    } else {
        constexpr std::string_view raw = raw_type_name<Tag>();
        return option_name_from_type_name(
            raw.substr(raw_prefix_length, raw.size() - raw_prefix_length - raw_suffix_length));
    }
}

// Copies the name into storage of its own, so it outlives nothing it points into.
template <class Tag>
struct tag_name_storage {
    static constexpr std::string_view computed = compute_tag_name<Tag>();
    static constexpr auto chars = [] {
        std::array<char, computed.size() + 1> out{};
        for (std::size_t i = 0; i < computed.size(); ++i) out[i] = computed[i];
        return out;
    }();
    static constexpr std::string_view value{chars.data(), computed.size()};
};

template <class Tag>
inline constexpr std::string_view tag_name = tag_name_storage<Tag>::value;

// ---- standard validators and converters -----------------------------------

inline bool accept_all(std::string_view) { return true; }

// True exactly for "true" and "1".
bool convert_bool(bool& target, std::string_view text);
bool convert_string(std::string& target, std::string_view text);
// Hexadecimal after a 0x/0X prefix when the text is longer than two characters,
// else decimal; the longest run of digits at the start; fails when no digit can
// be read or the value does not fit in 64 bits.
bool from_string_impl(std::uint64_t& target, std::string_view text);

template <class T>
bool convert_unsigned(T& target, std::string_view text) {
    std::uint64_t value = 0;
    if (!from_string_impl(value, text)) return false;
    if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
        if (value > static_cast<std::uint64_t>(static_cast<T>(-1))) return false;
    }
    target = static_cast<T>(value);
    return true;
}

template <class T>
struct is_list : std::false_type {};
template <class E>
struct is_list<std::vector<E>> : std::true_type {};

// A list of strings appends each given value.
inline bool append_string(std::vector<std::string>& target, std::string_view text) {
    target.emplace_back(text);
    return true;
}

template <class T>
std::function<bool(T&, std::string_view)> standard_converter() {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return &append_string;
    } else if constexpr (std::is_same_v<T, bool>) {
        return &convert_bool;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return &convert_string;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return &convert_unsigned<T>;
    } else {
        // No standard converter: the declaration must supply one.
        return [](T&, std::string_view) { return false; };
    }
}

// Text form of a value in the help listing: bool as 1/0, strings unchanged,
// numbers in decimal, other types through an ADL-found to_string(value).
template <class T>
std::string value_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "1" : "0";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else if constexpr (is_list<T>::value) {
        std::string text;
        for (const auto& element : value) text += (text.empty() ? "" : ", ") + details::value_text(element);
        return text;
    } else {
        return std::string(to_string(value));
    }
}

// ---- type-erased view of one option, used by the parser and the listing ----

struct option_ref {
    std::string_view name;
    std::string_view type_text;
    std::string_view description;
    bool required = false;
    bool positional = false;
    bool is_bool = false;
    bool is_help = false;
    bool is_list = false;
    char short_name = 0;
    const std::vector<std::string_view>* and_list = nullptr;
    const std::vector<std::string_view>* or_list = nullptr;
    const std::vector<std::string_view>* not_list = nullptr;
    std::function<bool()> has_value;
    std::function<bool(std::string_view)> validate;
    // Converts the text and, on success, stores it as the option's value.
    std::function<bool(std::string_view)> store;
    std::function<std::optional<std::string>()> value_text;
    std::function<std::optional<std::string>()> default_text;
};

// The parse over type-erased options: empty on success, else the first error.
std::string parse_options(std::string_view prefix, const std::vector<std::string_view>& arguments,
                          std::vector<option_ref>& options, const syntax& rules);

std::string format_help(std::string_view program_path, const std::vector<option_ref>& options);

}  // namespace details

// One option with value type T, identified by Tag.
template <class Tag, class T>
struct option {
    using tag_type = Tag;
    using value_type = T;
    static constexpr std::string_view name = details::tag_name<Tag>;

    std::string_view type_text{};
    std::string_view description{};
    bool required = false;
    bool positional = false;
    char short_name = 0;
    std::function<bool(std::string_view)> validator = &details::accept_all;
    std::function<bool(T&, std::string_view)> converter = details::standard_converter<T>();
    std::vector<std::string_view> and_list{};
    std::vector<std::string_view> or_list{};
    std::vector<std::string_view> not_list{};
    std::optional<T> default_value{};
    std::optional<T> value{};

    bool has_value() const noexcept { return value.has_value(); }
    bool has_default() const noexcept { return default_value.has_value(); }
    // The given value, else the default, else nothing.
    std::optional<T> effective() const { return value ? value : default_value; }
};

// The built-in help option: bool, short name h.
inline option<details::help_tag, bool> help_option() {
    option<details::help_tag, bool> help;
    help.type_text = "bool";
    help.description = "show help message";
    help.short_name = 'h';
    return help;
}

namespace details {

template <class Tag, class... Options>
constexpr std::size_t index_of_tag() {
    constexpr bool matches[] = {std::is_same_v<typename Options::tag_type, Tag>...};
    std::size_t found = sizeof...(Options);
    std::size_t count = 0;
    for (std::size_t i = 0; i < sizeof...(Options); ++i) {
        if (matches[i]) {
            if (count == 0) found = i;
            ++count;
        }
    }
    return count == 1 ? found : sizeof...(Options);
}

template <class Tag, class T>
option_ref make_ref(option<Tag, T>& opt) {
    option_ref ref;
    ref.name = option<Tag, T>::name;
    ref.type_text = opt.type_text;
    ref.description = opt.description;
    ref.required = opt.required;
    ref.positional = opt.positional;
    ref.is_bool = std::is_same_v<T, bool>;
    ref.is_help = std::is_same_v<Tag, help_tag>;
    ref.is_list = is_list<T>::value;
    ref.short_name = opt.short_name;
    ref.and_list = &opt.and_list;
    ref.or_list = &opt.or_list;
    ref.not_list = &opt.not_list;
    option<Tag, T>* p = &opt;
    ref.has_value = [p] { return p->value.has_value(); };
    ref.validate = [p](std::string_view text) { return !p->validator || p->validator(text); };
    ref.store = [p](std::string_view text) {
        if (!p->converter) return false;
        // A list converts each value into what it holds so far.
        T converted = is_list<T>::value && p->value ? *p->value : T{};
        if (!p->converter(converted, text)) return false;
        p->value = std::move(converted);
        return true;
    };
    ref.value_text = [p]() -> std::optional<std::string> {
        if (!p->value) return std::nullopt;
        return details::value_text(*p->value);
    };
    ref.default_text = [p]() -> std::optional<std::string> {
        if (!p->default_value) return std::nullopt;
        return details::value_text(*p->default_value);
    };
    return ref;
}

}  // namespace details

// The ordered option set. Declaration order decides positional assignment,
// which offender the final checks report, and the help listing's order.
template <class... Options>
class args_pack {
public:
    static constexpr std::size_t size = sizeof...(Options);

    args_pack() = default;
    explicit args_pack(Options... options) : options_(std::move(options)...) {}

    template <class Tag>
    auto& get() {
        constexpr std::size_t index = details::index_of_tag<Tag, Options...>();
        static_assert(index < size, "no option (or more than one) with this tag");
        return std::get<index>(options_);
    }
    template <class Tag>
    const auto& get() const {
        constexpr std::size_t index = details::index_of_tag<Tag, Options...>();
        static_assert(index < size, "no option (or more than one) with this tag");
        return std::get<index>(options_);
    }

    template <class Tag>
    bool has_value() const { return get<Tag>().has_value(); }
    // The given value; only valid when has_value<Tag>().
    template <class Tag>
    const auto& value() const { return *get<Tag>().value; }
    template <class Tag>
    auto effective() const { return get<Tag>().effective(); }

    std::tuple<Options...>& options() { return options_; }
    const std::tuple<Options...>& options() const { return options_; }

    // Type-erased views of the options, in declaration order; they point into
    // this object and must not outlive it.
    std::vector<details::option_ref> refs() {
        return std::apply([](auto&... opt) { return std::vector<details::option_ref>{details::make_ref(opt)...}; },
                          options_);
    }

private:
    std::tuple<Options...> options_;
};

template <class... Options>
args_pack(Options...) -> args_pack<Options...>;

// Parses the argument words (those after the program name) against the set and
// returns a copy of it with the values filled in; the declared set is unchanged.
// With an error text, the first error is stored there (the text is cleared
// first) and the incomplete result must be discarded; without one, the parse
// throws invalid_argument with the same text.
template <class... Options>
args_pack<Options...> parse(std::string* error, std::string_view prefix,
                            const std::vector<std::string_view>& arguments,
                            const args_pack<Options...>& options, const syntax& rules = {}) {
    if (error) error->clear();
    args_pack<Options...> result = options;
    std::string message;
    {
        std::vector<details::option_ref> refs = result.refs();
        message = details::parse_options(prefix, arguments, refs, rules);
    }
    if (!message.empty()) {
        if (!error) throw invalid_argument(std::move(message));
        *error = std::move(message);
    }
    return result;
}

template <class Range, class... Options>
    requires(!std::is_same_v<std::remove_cvref_t<Range>, std::vector<std::string_view>>)
args_pack<Options...> parse(std::string* error, std::string_view prefix, const Range& arguments,
                            const args_pack<Options...>& options, const syntax& rules = {}) {
    std::vector<std::string_view> words;
    for (const auto& word : arguments) words.emplace_back(word);
    return parse(error, prefix, words, options, rules);
}

template <class... Options>
args_pack<Options...> parse(std::string* error, std::string_view prefix,
                            std::initializer_list<std::string_view> arguments,
                            const args_pack<Options...>& options, const syntax& rules = {}) {
    return parse(error, prefix, std::vector<std::string_view>(arguments), options, rules);
}

// The help listing: the program's base name and ":" on the first line, then
// one line per option in declaration order.
template <class... Options>
std::string help_text(std::string_view program_path, const args_pack<Options...>& parsed) {
    args_pack<Options...> copy = parsed;
    std::vector<details::option_ref> refs = copy.refs();
    return details::format_help(program_path, refs);
}

}  // namespace argvine
