// The compact writer: exact bytes for strings, numbers, raw values and lists,
// and a document written from a parsed record reading back to the same text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/schema.hpp"
#include "maplume/define_record.hpp"

namespace writer_test {

struct sample {
    std::string text;
    std::uint64_t count = 0;
    maplume::value_t raw;
    std::vector<maplume::value_t> raws;
    std::vector<std::string> texts;
};
constexpr maplume::field_info sample_fields[] = {
    MAPLUME_FIELD(sample, text),  MAPLUME_FIELD(sample, count), MAPLUME_FIELD(sample, raw),
    MAPLUME_FIELD(sample, raws),  MAPLUME_FIELD(sample, texts),
};
MAPLUME_RECORD(sample, sample_fields)

}  // namespace writer_test

namespace {

using maplume::value_kind;
using maplume::value_t;
using writer_test::sample;

TEST(Writer, EmptyRecordWritesEveryField) {
    EXPECT_EQ(maplume::to_json(sample{}), R"({"text":"","count":0,"raw":null,"raws":[],"texts":[]})");
}

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlBytes) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a\"\\\n\x01\x7F\xC3\xA9", "\"a\\\"\\\\\\n\\u0001\x7F\xC3\xA9\""},
        {"\b\f\r\t", R"("\b\f\r\t")"},
        {"\x0B\x1F\0"sv, R"("\u000b\u001f\u0000")"},
        {"a/b", R"("a/b")"},
        {"plain text with no escapes at all", R"("plain text with no escapes at all")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        sample s;
        s.text = std::string(c.in);
        const std::string json = maplume::to_json(s);
        const std::string prefix = R"({"text":)";
        ASSERT_EQ(json.substr(0, prefix.size()), prefix);
        EXPECT_EQ(json.substr(prefix.size(), c.out.size()), c.out) << c.in;
        EXPECT_EQ(json.substr(prefix.size() + c.out.size(), 9), R"(,"count":)");
    }
}

TEST(Writer, UnsignedNumbersHaveExactlyTheirDigits) {
    std::vector<std::uint64_t> values = {0, UINT64_MAX, 12345678901234567890ull};
    for (std::uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    values.push_back(10000000000000000000ull);
    for (std::uint64_t v : values) {
        sample s;
        s.count = v;
        EXPECT_EQ(maplume::to_json(s),
                  R"({"text":"","count":)" + std::to_string(v) + R"(,"raw":null,"raws":[],"texts":[]})");
    }
}

TEST(Writer, RawValuesAndLists) {
    sample s;
    s.raw = value_t{"1.50", value_kind::real};
    s.raws = {value_t{"a\"b", value_kind::string}, value_t{"-3", value_kind::integer},
              value_t{"false", value_kind::boolean}, value_t{{}, value_kind::null}, value_t{}};
    s.texts = {"x", "", "C:\\tools"};
    EXPECT_EQ(maplume::to_json(s),
              R"({"text":"","count":0,"raw":1.50,"raws":["a\"b",-3,false,null,null],)"
              R"("texts":["x","","C:\\tools"]})");
}

TEST(Writer, ParsedIndexWritesBackToTextThatReadsTheSame) {
    const std::string doc = R"({"schema_version":1,"variant":"shared","base_url":"https://h/x/",)"
                            R"("archives":[{"path":"p\/a.7z","name":"n\u00e9\ttab","revision":3,)"
                            R"("meta_deps":{"archives":["d",2]},"meta_alldeps":{"total_size":9,)"
                            R"("archives":[{"path":"d","size":9,"sha256":"ab"}]},"size":1e3,)"
                            R"("virustotal":{"url":"u","detections":[{"engine":"e","result":null}]}}]})";
    tessary::install::repository_index first;
    ASSERT_TRUE(maplume::parse(std::string(doc), first));
    const std::string written = maplume::to_json(first);
    // UTF-8 is written raw; only the control byte is escaped again.
    EXPECT_NE(written.find("\"name\":\"n\xC3\xA9\\ttab\""), std::string::npos);
    EXPECT_NE(written.find(R"("size":1e3)"), std::string::npos);
    tessary::install::repository_index second;
    ASSERT_TRUE(maplume::parse(std::string(written), second));
    EXPECT_EQ(maplume::to_json(second), written);
}

}  // namespace
