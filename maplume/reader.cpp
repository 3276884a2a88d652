#include "maplume/reader.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "maplume/binder.hpp"

namespace maplume::details {

namespace {

using byte_table = std::array<std::uint8_t, 256>;

constexpr byte_table space_class = [] {
    byte_table t{};
    t[' '] = t['\t'] = t['\n'] = t['\r'] = 1;
    return t;
}();

// Bit 1: may appear in a number token; bit 2: makes the token a real.
constexpr std::uint8_t number_char = 1, real_marker = 2;
constexpr byte_table number_class = [] {
    byte_table t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = number_char;
    t['+'] = t['-'] = number_char;
    t['.'] = t['e'] = t['E'] = number_char | real_marker;
    return t;
}();

// Bytes that end a plain run inside a string. NUL is here only because it may
// be the terminator after the last byte; inside the text it is copied.
constexpr byte_table string_stop = [] {
    byte_table t{};
    t['"'] = t['\\'] = t[0] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
    return t;
}();

// Continuation bytes a UTF-8 lead byte announces; 0 for bytes that cannot lead.
constexpr byte_table utf8_lead = [] {
    byte_table t{};
    for (int c = 0xC2; c <= 0xDF; ++c) t[c] = 1;
    for (int c = 0xE0; c <= 0xEF; ++c) t[c] = 2;
    for (int c = 0xF0; c <= 0xF4; ++c) t[c] = 3;
    return t;
}();

constexpr byte_table unescape = [] {
    byte_table t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = 0x08;
    t['f'] = 0x0C;
    t['n'] = 0x0A;
    t['r'] = 0x0D;
    t['t'] = 0x09;
    return t;
}();

constexpr byte_table hex_value = [] {
    byte_table t{};
    t.fill(0xFF);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
    return t;
}();

inline std::uint8_t byte_at(const char* p) noexcept { return static_cast<std::uint8_t>(*p); }

// Position of the first byte at or after p that ends a plain run: a quote, a
// backslash, NUL or a byte >= 0x80. Looks at 16 (or 8) bytes at a time while
// they lie inside the document; the terminator stops the byte-wise tail.
inline char* find_string_stop(char* p, const char* const end) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(v, zero));
        // movemask also picks up the top bit of every byte, i.e. bytes >= 0x80.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hit, v)));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        // Exact for the lowest flagged byte on a little-endian machine.
        const std::uint64_t mask =
            (v & highs) | zero_byte(v) | zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\'));
        if (mask != 0) return p + std::countr_zero(mask) / 8;
        p += 8;
    }
#endif
    while (string_stop[byte_at(p)] == 0) ++p;
    return p;
}

// Four hex digits, or -1.
inline int hex4(const char* p) noexcept {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t digit = hex_value[byte_at(p + i)];
        if (digit == 0xFF) return -1;
        value = value << 4 | digit;
    }
    return value;
}

inline char* put_utf8(char* w, std::uint32_t cp) noexcept {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | cp >> 6);
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | cp >> 12);
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | cp >> 18);
        *w++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// p is just after the opening quote. Unescapes in place; the output never
// overtakes the input because every escape is longer than what it stands for.
// Returns the position after the closing quote, or nullptr.
char* read_string(char* p, char* const end, const parse_options& options, std::string_view& out) noexcept {
    char* const start = p;
    char* w = p;
    unsigned continuations = 0;  // UTF-8 continuation bytes still expected
    for (;;) {
        char* const run = p;
        p = find_string_stop(p, end);
        if (w != run) std::memmove(w, run, static_cast<std::size_t>(p - run));
        w += p - run;

        const std::uint8_t c = byte_at(p);
        if (c >= 0x80) {
            if (continuations == 0) {
                continuations = utf8_lead[c];
                if (continuations == 0) return nullptr;
            } else {
                if ((c & 0xC0) != 0x80) return nullptr;
                --continuations;
            }
            *w++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (c == 0) {
            if (p == end) return nullptr;
            *w++ = '\0';
            ++p;
            continue;
        }
        if (continuations != 0) return nullptr;  // quote or backslash inside a sequence
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(w - start));
            return p + 1;
        }
        // Backslash.
        if (end - p < 2) return nullptr;
        const std::uint8_t letter = byte_at(p + 1);
        if (letter == 'u') {
            if (end - p < 6) return nullptr;
            const int unit = hex4(p + 2);
            if (unit < 0) return nullptr;
            p += 6;
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                if (unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    const int low = hex4(p + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        const auto cp = 0x10000u + (static_cast<std::uint32_t>(unit) - 0xD800u) * 0x400u +
                                        (static_cast<std::uint32_t>(low) - 0xDC00u);
                        w = put_utf8(w, cp);
                        p += 6;
                        continue;
                    }
                }
                if (!options.allow_lone_surrogates) return nullptr;
            }
            w = put_utf8(w, static_cast<std::uint32_t>(unit));
            continue;
        }
        if (const std::uint8_t plain = unescape[letter]; plain != 0) {
            *w++ = static_cast<char>(plain);
            p += 2;
            continue;
        }
        if (!options.keep_unknown_escapes) return nullptr;
        // Keep the backslash; the byte after it is read as an ordinary byte.
        *w++ = '\\';
        ++p;
    }
}

// Skips whitespace and, when allowed, comments. nullptr for a lone '/'.
inline char* skip_space(char* p, char* const end, bool comments) noexcept {
    for (;;) {
        while (space_class[byte_at(p)] != 0) ++p;
        if (*p != '/' || !comments) return p;
        if (p[1] != '/') return nullptr;
        // A comment cut off by the end of input leaves the cursor at the end,
        // which only the state after the root value accepts.
        auto* line_feed = static_cast<char*>(std::memchr(p + 2, '\n', static_cast<std::size_t>(end - (p + 2))));
        p = line_feed != nullptr ? line_feed + 1 : end;
    }
}

// Matches a literal byte by byte; the terminator stops a match at the end.
inline char* match_literal(char* p, std::string_view literal) noexcept {
    for (char c : literal) {
        if (*p != c) return nullptr;
        ++p;
    }
    return p;
}

enum container : std::uint8_t { object_container, array_container };

template <class Binder>
bool read_with(char* begin, char* const end, Binder& bind, const parse_options& options) {
    const bool comments = options.allow_comments;
    container stack[max_depth];
    int depth = 0;
    std::string_view text;
    char* p = skip_space(begin, end, comments);
    if (p == nullptr) return false;
    // The root must be a container; an empty root array binds nothing.
    if (*p != '{' && *p != '[') return false;

value:
    switch (*p) {
    case '{':
        if (depth == max_depth || !bind.begin_object()) return false;
        stack[depth++] = object_container;
        p = skip_space(p + 1, end, comments);
        if (p == nullptr) return false;
        if (*p == '}') {
            ++p;
            goto close;
        }
        goto key;
    case '[':
        if (depth == max_depth || !bind.begin_array()) return false;
        stack[depth++] = array_container;
        p = skip_space(p + 1, end, comments);
        if (p == nullptr) return false;
        if (*p == ']') {
            ++p;
            goto close;
        }
        goto value;
    case '"':
        p = read_string(p + 1, end, options, text);
        if (p == nullptr || !bind.scalar(text, value_kind::string)) return false;
        goto after_value;
    case 't':
    case 'f': {
        char* const start = p;
        p = match_literal(p, *p == 't' ? std::string_view("true") : std::string_view("false"));
        if (p == nullptr) return false;
        if (!bind.scalar(std::string_view(start, static_cast<std::size_t>(p - start)), value_kind::boolean))
            return false;
        goto after_value;
    }
    case 'n':
        p = match_literal(p, "null");
        if (p == nullptr || !bind.null_value()) return false;
        goto after_value;
    case 'N':
    case 'I':
        if (!options.allow_nan_inf) return false;
        goto special_number;
    case '-':
        if (options.allow_nan_inf && p[1] == 'I') goto special_number;
        [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        // The token's inner form is not checked; it is converted on demand.
        char* const start = p;
        std::uint8_t seen = 0;
        while (const std::uint8_t cls = number_class[byte_at(p)]) {
            seen |= cls;
            ++p;
        }
        const value_kind kind = (seen & real_marker) != 0 ? value_kind::real : value_kind::integer;
        if (!bind.scalar(std::string_view(start, static_cast<std::size_t>(p - start)), kind)) return false;
        goto after_value;
    }
    default:
        return false;
    }

special_number: {
    char* const start = p;
    p = match_literal(p, *p == 'N' ? std::string_view("NaN")
                         : *p == 'I' ? std::string_view("Infinity")
                                     : std::string_view("-Infinity"));
    if (p == nullptr) return false;
    if (!bind.scalar(std::string_view(start, static_cast<std::size_t>(p - start)), value_kind::real)) return false;
    goto after_value;
}

close:
    --depth;
    bind.end_container();
    if (depth == 0) {
        p = skip_space(p, end, comments);
        return p == end;
    }

after_value:
    p = skip_space(p, end, comments);
    if (p == nullptr) return false;
    if (stack[depth - 1] == object_container) {
        if (*p == ',') {
            p = skip_space(p + 1, end, comments);
            if (p == nullptr) return false;
            // A comma may directly precede the closing brace.
            if (*p == '}') {
                ++p;
                goto close;
            }
            goto key;
        }
        if (*p == '}') {
            ++p;
            goto close;
        }
        return false;
    }
    if (*p == ',') {
        p = skip_space(p + 1, end, comments);
        if (p == nullptr) return false;
        goto value;  // so "[1,]" fails: ']' cannot start a value
    }
    if (*p == ']') {
        ++p;
        goto close;
    }
    return false;

key:
    if (*p != '"') return false;
    p = read_string(p + 1, end, options, text);
    if (p == nullptr) return false;
    p = skip_space(p, end, comments);
    if (p == nullptr || *p != ':') return false;
    if (!bind.key(text)) return false;
    p = skip_space(p + 1, end, comments);
    if (p == nullptr) return false;
    goto value;
}

}  // namespace

bool read_document(char* begin, char* const end, const record_info& info, void* record,
                   const parse_options& options) {
    if (options.misplaced_value_at != nullptr) {
        basic_binder<true> bind(info, record, options.misplaced_value_at);
        return read_with(begin, end, bind, options);
    }
    binder bind(info, record);
    return read_with(begin, end, bind, options);
}

}  // namespace maplume::details
