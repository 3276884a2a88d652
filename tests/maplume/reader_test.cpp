// The reader: which documents it accepts, how strings and numbers come out,
// the depth limit, the optional dialect switches and the lifetime of views.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "index/schema.hpp"
#include "maplume/define_record.hpp"

namespace reader_test {

// A self-nesting record, so that the depth limit can be reached by binding alone.
struct node {
    maplume::value_t v;
    std::vector<node> kids;
    // Not in the field table below, so a document cannot set it: a key of this name would be
    // unknown.
    std::string source_text;
};
// Only members listed here can be bound. kids makes the record contain itself, so each level adds
// an object and an array.
constexpr maplume::field_info node_fields[] = {
    MAPLUME_FIELD(node, v),
    MAPLUME_FIELD(node, kids),
};
MAPLUME_RECORD(node, node_fields)

}  // namespace reader_test

namespace {

using maplume::parse_options;
using maplume::value_kind;
using tessary::install::meta_info;

template <class Record>
bool read(std::string_view text, Record& record, const parse_options& options = {}) {
    return maplume::parse(std::string(text), record, options);
}

// Reads into meta_info, so the keys used in the syntax cases must be among its fields and the
// values must fit them. Otherwise a document would be refused for its content, not its syntax.
bool accepts(std::string_view text, const parse_options& options = {}) {
    meta_info info;
    return read(text, info, options);
}

struct syntax_case {
    std::string_view text;
    bool accepted;
};

TEST(Reader, AcceptsOnlyWellFormedDocuments) {
    using namespace std::string_view_literals;
    // A comma may come before a closing brace but not before a closing bracket. The root must be
    // an object or an empty array, and only space, tab, carriage return and newline may surround
    // it. The case with a NUL needs the sv suffix, since a view made from a plain literal would
    // end before it.
    const syntax_case cases[] = {
        {R"({"schema_version":1,})", true},  // comma before the closing brace
        {R"({"dependencies":[1,]})", false},
        {"{,}", false},
        {R"({"schema_version" 1})", false},
        {R"({"schema_version":1 "name":2})", false},
        {R"({"name":1,,})", false},
        {R"({"name"})", false},
        {R"({"name":})", false},
        {R"({"name":1]})", false},
        {R"({"dependencies":[1})", false},
        {R"({"dependencies":["a"],})", true},
        {"{ \t\"name\"\r\n:\n1 }", true},
        {"{} \n", true},
        {"{}x", false},
        {"{}{}", false},
        {"", false},
        {" \n\t", false},
        {"{", false},
        {"{\f}", false},     // form feed is not whitespace
        {"{}\0"sv, false},   // a NUL after the root is not whitespace
        {"[]", true},        // an empty root array binds nothing
        {" [ ] ", true},
        {"[1]", false},
        {"[{}]", false},
        {"[[]]", false},
        {R"("x")", false},
        {"1", false},
        {"null", false},
        {R"({"name":truex})", false},
        {R"({"name":tru})", false},
        {R"({"name":nul)", false},
        {R"({"name":+1})", false},
        {R"({"name":.5})", false},
        {R"({"name":01x})", false},
        {R"({"name":NaN})", false},
        {R"({"name":Infinity})", false},
        {R"({"name":-Infinity})", false},
        {"// comment\n{}", false},
        {R"({"name":"abc)", false},
        {R"({"name":"abc\)", false},
        {R"({"name":"a"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(accepts(c.text), c.accepted) << '[' << c.text << ']';
}

TEST(Reader, NumberTokensAreKeptAsWrittenWithTheirKind) {
    // The reader does not check the number grammar. In these tokens a dot or an exponent gives
    // real, and digits and signs alone give integer, so even "-" and "1-2" pass. Range is not
    // checked either: 18446744073709551616 is one above the 64-bit maximum. Such tokens fail only
    // on conversion, where u64_or_zero gives 0.
    const struct {
        std::string_view token;
        value_kind kind;
    } cases[] = {
        {"-", value_kind::integer},      {"0", value_kind::integer},
        {"1-2", value_kind::integer},    {"18446744073709551616", value_kind::integer},
        {"1.2.3", value_kind::real},     {"1e5", value_kind::real},
        {"-0.5E+3", value_kind::real},   {"1e", value_kind::real},
    };
    for (const auto& c : cases) {
        meta_info info;
        ASSERT_TRUE(read(R"({"revision":)" + std::string(c.token) + "}", info)) << c.token;
        EXPECT_EQ(info.revision.text, c.token);
        EXPECT_EQ(info.revision.kind, c.kind) << c.token;
    }
}

TEST(Reader, LiteralsAndNullGiveTheirKinds) {
    meta_info info;
    ASSERT_TRUE(read(R"({"name":true,"type":false,"category":null,"version":"v"})", info));
    EXPECT_EQ(info.name.kind, value_kind::boolean);
    EXPECT_EQ(info.name.text, "true");
    EXPECT_EQ(info.type.text, "false");
    EXPECT_EQ(info.category.kind, value_kind::null);
    EXPECT_TRUE(info.category.text.empty());
    // A null has no text in the document to point to. Code that needs to tell it from a missing
    // key must look at the kind, as the check of rule shows.
    EXPECT_EQ(info.category.text.data(), nullptr);
    EXPECT_EQ(info.version.kind, value_kind::string);
    EXPECT_EQ(info.rule.kind, value_kind::absent);
}

struct string_case {
    std::string_view body;    // between the quotes, as written in the document
    bool accepted;
    std::string_view bytes;   // the value when accepted
};

void check_strings(const std::vector<string_case>& cases, const parse_options& options = {}) {
    for (const auto& c : cases) {
        meta_info info;
        // The body goes in as raw document text, so escapes in it are read by the parser. The
        // string is built from a view and keeps embedded NUL bytes.
        const std::string doc = R"({"name":")" + std::string(c.body) + R"("})";
        const bool ok = read(doc, info, options);
        EXPECT_EQ(ok, c.accepted) << '[' << c.body << ']';
        // A wrong verdict has been reported above. The value is compared only when the document
        // was both accepted and meant to be.
        if (ok && c.accepted) {
            EXPECT_EQ(info.name.text, c.bytes) << '[' << c.body << ']';
            EXPECT_EQ(info.name.kind, value_kind::string);
        }
    }
}

// The UTF-8 check counts rather than decodes. The lead byte C3 asks for one continuation byte, and
// ASCII in between leaves that demand open, so C3, a, A9 passes although it is not valid UTF-8. A
// quote or backslash while a byte is still owed fails, as do a second lead, a continuation without
// a lead and the leads C0 and F5.
TEST(Reader, StringsAreUnescapedAndCheckedForUtf8Structure) {
    using namespace std::string_view_literals;
    check_strings({
        {R"(x\u00e9y)", true, "x\xC3\xA9y"},
        {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
        {R"(\uD83D\uDE00)", true, "\xF0\x9F\x98\x80"},
        {R"(\u0041\u07ff\uffff)", true, "A\xDF\xBF\xEF\xBF\xBF"},
        {R"(\u0000)", true, "\0"sv},
        {R"(\"\\\/\b\f\n\r\t)", true, "\"\\/\b\f\n\r\t"},
        {"tab\there\nline", true, "tab\there\nline"},  // raw control bytes are kept
        {"a\0b"sv, true, "a\0b"sv},
        {"\xC3" "a" "\xA9", true, "\xC3" "a" "\xA9"},  // ASCII leaves the pending count alone
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a long plain run that crosses several eight-byte blocks\\n and an escape after it", true,
         "a long plain run that crosses several eight-byte blocks\n and an escape after it"},
        {R"(\ud83d)", false, {}},
        {R"(\udc00)", false, {}},
        {R"(\ud83dx)", false, {}},
        {R"(\ud83d\u0041)", false, {}},
        {R"(\q)", false, {}},
        {R"(\u12)", false, {}},
        {R"(\u12G4)", false, {}},
        {"\xC3", false, {}},       // closing quote inside a sequence
        {"\xC3\\n", false, {}},    // backslash inside a sequence
        {"\xA9", false, {}},       // continuation without a lead
        {"\xF5\x80\x80\x80", false, {}},
        {"\xC0\x80", false, {}},
        {"\xC3\xC3", false, {}},
    });
}

TEST(Reader, UnescapingRewritesTheDocumentInPlace) {
    meta_info info;
    ASSERT_TRUE(read(R"({"name":"a\nb","type":"plain"})", info));
    const char* const doc = info.source_text.data();
    const char* const end = doc + info.source_text.size();
    for (const auto* v : {&info.name, &info.type}) {
        EXPECT_GE(v->text.data(), doc);
        EXPECT_LE(v->text.data() + v->text.size(), end);
    }
    EXPECT_EQ(info.name.text, "a\nb");
    EXPECT_EQ(info.type.text, "plain");
}

// Each step opens an object and its kids array, two containers. nested(2, true) gives
// {"kids":[{"kids":[{}]}]}, which is five deep.
std::string nested(int objects, bool extra_object) {
    std::string doc;
    for (int i = 0; i < objects; ++i) doc += R"({"kids":[)";
    if (extra_object) doc += "{}";
    for (int i = 0; i < objects; ++i) doc += "]}";
    return doc;
}

TEST(Reader, FourteenOpenContainersAreTheLimit) {
    reader_test::node root;
    EXPECT_TRUE(read(nested(7, false), root));  // 7 objects + 7 arrays
    // 7 * 2 + 1 = 15 open containers, one too many. The next document has 6 * 2 + 1 = 13 and also
    // shows that the record can be used again after a refused one.
    EXPECT_FALSE(read(nested(7, true), root));  // one more object inside
    EXPECT_TRUE(read(nested(6, true), root));
    ASSERT_EQ(root.kids.size(), 1u);
    EXPECT_EQ(root.kids[0].kids.size(), 1u);
}

TEST(Reader, EachOptionWidensTheDialect) {
    // Each switch is set in its own options object, so an effect seen below belongs to that switch
    // alone.
    parse_options comments;
    comments.allow_comments = true;
    parse_options nan_inf;
    nan_inf.allow_nan_inf = true;

    // A comment runs to the end of its line and may be placed wherever whitespace may, here also
    // before a comma.
    EXPECT_TRUE(accepts("// head\n{\"name\":1 // after a value\n,// here too\n}// tail", comments));
    EXPECT_TRUE(accepts("{}\n// the input may end inside a comment only after the root", comments));
    EXPECT_FALSE(accepts("{\"name\": // cut off", comments));
    // A single slash starts no comment, and the switch does not make it whitespace.
    EXPECT_FALSE(accepts("{\"name\":/1}", comments));
    EXPECT_FALSE(accepts("{}/", comments));
    EXPECT_FALSE(accepts("// only a comment", comments));

    // Only these three spellings are added, with their case. They count as real, so u64_or_zero
    // gives 0 for them.
    for (std::string_view literal : {"NaN", "Infinity", "-Infinity"}) {
        meta_info info;
        ASSERT_TRUE(read(R"({"revision":)" + std::string(literal) + "}", info, nan_inf)) << literal;
        EXPECT_EQ(info.revision.text, literal);
        EXPECT_EQ(info.revision.kind, value_kind::real);
    }
    EXPECT_FALSE(accepts(R"({"revision":nan})", nan_inf));
    EXPECT_FALSE(accepts(R"({"revision":-Inf})", nan_inf));
    EXPECT_FALSE(accepts(R"({"revision":Infinityx})", nan_inf));

    parse_options surrogates;
    surrogates.allow_lone_surrogates = true;
    // A lone half is written as a three-byte sequence, D83D as ED A0 BD, which strict UTF-8
    // decoders reject. A complete pair is still joined into one character.
    check_strings(
        {
            {R"(\ud83d)", true, "\xED\xA0\xBD"},
            {R"(\udc00x)", true, "\xED\xB0\x80x"},
            {R"(\ud83d\u0041)", true, "\xED\xA0\xBD" "A"},
            {R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
        },
        surrogates);

    parse_options escapes;
    escapes.keep_unknown_escapes = true;
    check_strings(
        {
            {R"(\q)", true, R"(\q)"},
            {R"(C:\tools\x)", true, "C:\tools\\x"},
            {R"(\u12G4)", false, {}},
        },
        escapes);
    // The backslash takes the closing quote with it, so the string has no end.
    EXPECT_FALSE(accepts(R"({"name":"a\)", escapes));
}

TEST(Reader, ViewsSurviveMovingARecordParsedFromATinyDocument) {
    std::string text = R"({"name":"ab"})";  // short enough for inline storage
    meta_info first;
    // parse takes the buffer over. Moving a string this short copies its characters into the new
    // object, so views into the old one would dangle unless they are pointed at the new text.
    ASSERT_TRUE(maplume::parse(std::move(text), first));
    EXPECT_TRUE(text.empty());

    std::vector<meta_info> records;
    records.push_back(std::move(first));
    for (int i = 0; i < 40; ++i) {  // growth moves the records again
        meta_info more;
        ASSERT_TRUE(read(R"({"name":"n"})", more));
        records.push_back(std::move(more));
    }
    const meta_info& moved = records.front();
    const char* const doc = moved.source_text.data();
    // Checks the pointer and not just the characters, since stale memory could still hold "ab".
    // The 2 is the length of that value.
    EXPECT_GE(moved.name.text.data(), doc);
    EXPECT_LE(moved.name.text.data() + 2, doc + moved.source_text.size());
    EXPECT_EQ(moved.name.text, "ab");
    EXPECT_EQ(records.back().name.text, "n");
}

TEST(Reader, ParsingAgainDropsWhatTheRecordHeldBefore) {
    meta_info info;
    ASSERT_TRUE(read(R"({"name":"first","dependencies":["a"]})", info));
    // The second document has no name and no dependencies, so whatever is left of them could only
    // come from the first.
    ASSERT_TRUE(read(R"({"type":"second"})", info));
    EXPECT_EQ(info.name.kind, value_kind::absent);
    EXPECT_TRUE(info.dependencies.empty());
    EXPECT_EQ(info.type.text, "second");
}

TEST(ToUint64, DecimalAndHexRules) {
    // The whole text must be digits, so spaces, signs and fractions give no value. Hex needs a
    // digit after the prefix, and leading zeros do not count towards its length. 0x1F is 1 * 16 +
    // 15 = 31. Both 18446744073709551616 and 0x10000000000000000 are one past the maximum and are
    // refused, not wrapped.
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"", std::nullopt},
        {"0x1F", 31},
        {"0XaB", 171},
        {"0x0000000000000000000FFFFFFFFFFFFFFFF", UINT64_MAX},
        {"0x10000000000000000", std::nullopt},
        {"0x", std::nullopt},
        {"0x1G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(maplume::to_uint64(c.text), c.value) << '[' << c.text << ']';
}

TEST(ToUint64, OnlyIntegerValuesCountAsNumbers) {
    using maplume::value_t;
    // The kind is checked as well as the text: "42" counts as an integer but not as a string.
    // "1-2" has the right kind and fails in the conversion. The result 0 does not tell a caller
    // whether the value was zero, unusable or missing.
    EXPECT_EQ(maplume::u64_or_zero(value_t{"42", value_kind::integer}), 42u);
    EXPECT_EQ(maplume::u64_or_zero(value_t{"42", value_kind::string}), 0u);
    EXPECT_EQ(maplume::u64_or_zero(value_t{"4.2", value_kind::real}), 0u);
    EXPECT_EQ(maplume::u64_or_zero(value_t{"1-2", value_kind::integer}), 0u);
    EXPECT_EQ(maplume::u64_or_zero(value_t{}), 0u);
}

}  // namespace
