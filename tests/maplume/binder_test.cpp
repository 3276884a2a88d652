// Binding JSON values into record fields: what each field type accepts, what
// it ignores, what fails the whole document, and how repeated keys combine.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "index/schema.hpp"
#include "maplume/hash.hpp"

namespace {

using maplume::value_kind;
using tessary::install::meta_info;
using tessary::install::repository_index;

template <class Record>
bool read(std::string_view text, Record& record) {
    return maplume::parse(std::string(text), record);
}

TEST(Binder, RefusesValuesNoFieldCanHold) {
    // The shape of the value decides. An object or array that does not fit the field fails the
    // document, at whatever depth, while a scalar or null in a record's place is let through, as
    // the next test shows. An unknown key fails whatever its value is.
    const std::string_view index_docs[] = {
        R"({"generated":"2024"})",                          // unknown key
        R"({"generated":null})",                            // unknown even with null
        R"({"":1})",                                        // empty key
        R"({"":{}})",
        R"({"archives":[{"name":{}}]})",                    // object for a scalar field
        R"({"archives":[{"name":[1]}]})",                   // array for a scalar field
        R"({"archives":[{"meta_deps":[]}]})",               // array for a record field
        R"({"archives":{}})",                               // object for a vector field
        R"({"archives":[{"meta_deps":{"archives":[[]]}}]})",  // array inside raw values
        R"({"archives":[{"meta_deps":{"archives":[{}]}}]})",  // object inside raw values
        R"({"archives":[{"virustotal":{"detections":[{"engine":"e","verdict":"x"}]}}]})",
    };
    for (auto doc : index_docs) {
        repository_index index;
        EXPECT_FALSE(read(doc, index)) << doc;
    }
}

TEST(Binder, ScalarsAndNullsGivenToRecordsAreIgnored) {
    repository_index index;
    ASSERT_TRUE(read(R"({"archives":[1,null,"x",{"path":"a","meta_deps":"x","meta_alldeps":null,
                         "virustotal":{"detections":[true,{"engine":"e"}]}}]})",
                     index));
    // The number, the null and the string before the object add no elements, so the object, fourth
    // in the document, is archives[0]. The same happens to true in detections.
    ASSERT_EQ(index.archives.size(), 1u);
    const auto& entry = index.archives[0];
    EXPECT_EQ(entry.path.text, "a");
    // A string where a record is expected leaves that record at its defaults.
    EXPECT_EQ(entry.meta_deps.schema_version.kind, value_kind::absent);
    EXPECT_TRUE(entry.meta_deps.archives.empty());
    EXPECT_EQ(entry.meta_alldeps.total_size.kind, value_kind::absent);
    ASSERT_EQ(entry.virustotal.detections.size(), 1u);
    EXPECT_EQ(entry.virustotal.detections[0].engine.text, "e");
    EXPECT_EQ(entry.virustotal.detections[0].result.kind, value_kind::absent);
}

TEST(Binder, MisplacedScalarsAreRefusedWithTheirPlaceOnRequest) {
    struct misplaced_case {
        std::string_view doc;
        std::string place;  // empty: the document is accepted
    };
    // The place is a path of keys and zero-based indexes. For the document whose detections are an
    // object followed by "Trojan", it runs through the first archive and its virustotal to
    // detections[1]. Null counts as misplaced for records and their lists, but not inside a
    // raw-value list.
    const misplaced_case cases[] = {
        {R"({"archives":[{"path":"a","virustotal":{"detections":[{"engine":"e"}]}}]})", ""},
        {R"({"archives":[{"path":"a","meta_deps":{"archives":["x",null]}}]})", ""},  // raw values
        {R"({"archives":"x"})", "archives"},
        {R"({"archives":[{},null]})", "archives[1]"},
        {R"({"archives":[{"path":"a","virustotal":"clean"}]})", "archives[0].virustotal"},
        {R"({"archives":[{},{"virustotal":{"url":"u","detections":null}}]})", "archives[1].virustotal.detections"},
        {R"({"archives":[{"virustotal":{"detections":[{"engine":"e"},"Trojan"]}}]})",
         "archives[0].virustotal.detections[1]"},
        {R"({"archives":[{"meta_alldeps":{"archives":[{},{},7]}}]})", "archives[0].meta_alldeps.archives[2]"},
    };
    for (const auto& c : cases) {
        repository_index index;
        // The marker shows that an accepted document leaves the string untouched.
        std::string place = "unset";
        maplume::parse_options options;
        // Setting this pointer is what turns the silent skipping into a refusal.
        options.misplaced_value_at = &place;
        EXPECT_EQ(maplume::parse(std::string(c.doc), index, options), c.place.empty()) << c.doc;
        EXPECT_EQ(place, c.place.empty() ? "unset" : c.place) << c.doc;
    }
}

TEST(Binder, RawValueListsStoreEveryScalarAsTextAndDropNulls) {
    meta_info info;
    ASSERT_TRUE(read(R"({"dependencies":["a",5,null,true,1.5]})", info));
    ASSERT_EQ(info.dependencies.size(), 4u);
    const std::string_view texts[] = {"a", "5", "true", "1.5"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(info.dependencies[i].text, texts[i]);
        // The original kind is lost: the 5 is now a string, so u64_or_zero would give 0 for it.
        EXPECT_EQ(info.dependencies[i].kind, value_kind::string);
    }
}

TEST(Binder, RepeatedKeys) {
    // Arrays start over, scalars overwrite, nested records merge.
    repository_index index;
    ASSERT_TRUE(read(R"({"archives":[{"path":"a"},{"path":"b"}]})", index));
    EXPECT_EQ(index.archives.size(), 2u);
    // The second array empties the list before filling it, so an empty one leaves nothing of a and
    // b.
    ASSERT_TRUE(read(R"({"archives":[{"path":"a"},{"path":"b"}],"archives":[]})", index));
    EXPECT_TRUE(index.archives.empty());

    ASSERT_TRUE(read(R"({"variant":"shared","variant":null,"archives":[{"path":"a","path":"b",
                         "virustotal":{"url":"u"},"virustotal":{"detections":[{}]},
                         "meta_deps":{"archives":["x"]},"meta_deps":{"archives":["y","z"]}}],
                         "archives":[{"path":"c"}],"archives":7})",
                     index));
    // A null also overwrites: the earlier "shared" is gone, and the kind is null, not absent.
    EXPECT_EQ(index.variant.kind, value_kind::null);
    // The second archives array replaced the first, leaving c. The 7 after it is a scalar given to
    // a list of records, so it is ignored and clears nothing.
    ASSERT_EQ(index.archives.size(), 1u);
    EXPECT_EQ(index.archives[0].path.text, "c");

    ASSERT_TRUE(read(R"({"archives":[{"path":"a","path":"b",
                         "virustotal":{"url":"u"},"virustotal":{"detections":[{}]},
                         "meta_deps":{"archives":["x"]},"meta_deps":{"archives":["y","z"]}}]})",
                     index));
    const auto& entry = index.archives[0];
    EXPECT_EQ(entry.path.text, "b");
    // The url comes from the first virustotal object and the detection from the second, because
    // the repeated key continues the same record.
    EXPECT_EQ(entry.virustotal.url.text, "u");
    EXPECT_EQ(entry.virustotal.detections.size(), 1u);
    // The record merges but the array inside it starts over, so x is gone and the size is 2, not
    // 3.
    ASSERT_EQ(entry.meta_deps.archives.size(), 2u);
    EXPECT_EQ(entry.meta_deps.archives[0].text, "y");

    meta_info info;  // a scalar after an array is appended to a raw-value list
    ASSERT_TRUE(read(R"({"dependencies":["a"],"dependencies":"b","dependencies":null})", info));
    // Only an array clears the list. "b" is added behind "a", and the null adds nothing.
    ASSERT_EQ(info.dependencies.size(), 2u);
    EXPECT_EQ(info.dependencies[1].text, "b");
}

TEST(Binder, KeysAreMatchedByHashAlone) {
    // "gmg55aq" has the same FNV-1a hash as "name".
    static_assert(maplume::fnv1a("gmg55aq") == maplume::fnv1a("name"));
    meta_info info;
    ASSERT_TRUE(read(R"({"gmg55aq":"same hash"})", info));
    EXPECT_EQ(info.name.text, "same hash");
    // Keys are unescaped before they are hashed.
    ASSERT_TRUE(read(R"({"n\u0061me":"escaped"})", info));
    EXPECT_EQ(info.name.text, "escaped");
}

TEST(Binder, AnEmptyArrayWhereARecordElementIsExpectedAddsADefaultElement) {
    repository_index index;
    // The inner array is taken as an element without content, which adds a record with all fields
    // absent. With a value inside it, as in the last check, the document fails.
    ASSERT_TRUE(read(R"({"archives":[[]]})", index));
    ASSERT_EQ(index.archives.size(), 1u);
    EXPECT_EQ(index.archives[0].path.kind, value_kind::absent);
    EXPECT_FALSE(read(R"({"archives":[["x"]]})", index));
}

}  // namespace
