// The installer's documents: their field tables, what their readers get from
// realistic and slightly wrong documents, and the exact plan JSON.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "index/schema.hpp"
#include "maplume/hash.hpp"

namespace {

using namespace tessary::install;
using maplume::u64_or_zero;
using maplume::value_kind;

// The text is copied into a string of its own because parse takes over the buffer, and the values
// read from the record are views into it.
template <class Record>
bool read(std::string_view text, Record& record) {
    return maplume::parse(std::string(text), record);
}

// Checks one record's field table. Names, hashes and setters sit in parallel arrays, so index i
// must mean the same field in all three, and a lookup by hash must lead to that same setter. If
// two names of one record hashed alike, a lookup could return only one of their setters and the
// last check would fail for the other.
void expect_table(const maplume::record_info& info, std::string_view type_name,
                  std::vector<std::string_view> names) {
    SCOPED_TRACE(std::string(type_name));
    EXPECT_EQ(info.self, &info);
    // The count has to be right before the loop indexes the tables. A failed ASSERT leaves only
    // this helper, so the remaining tables are still checked, and the trace above names the one
    // that failed.
    ASSERT_EQ(info.field_count, names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(info.fields[i].name, names[i]);
        EXPECT_EQ(info.field_hashes[i], maplume::fnv1a(names[i]));
        EXPECT_EQ(info.field_setters[i], info.fields[i].setter);
        EXPECT_EQ(info.find(maplume::fnv1a(names[i])), info.fields[i].setter);
    }
}

TEST(Schema, FieldTablesFollowTheDocuments) {
    // The null pointers carry nothing but a type, which selects the table, so no record has to be
    // built. The expected names are in table order, and both a reordered and a renamed field fail.
    expect_table(record_info_of(static_cast<const repository_index*>(nullptr)), "repository_index",
                 {"schema_version", "variant", "base_url", "archives"});
    expect_table(record_info_of(static_cast<const repository_entry*>(nullptr)), "repository_entry",
                 {"path", "name", "rule", "artifact", "version", "revision", "description", "meta_deps",
                  "meta_alldeps", "size", "sha256", "virustotal"});
    expect_table(record_info_of(static_cast<const dep_list*>(nullptr)), "dep_list",
                 {"schema_version", "archives"});
    expect_table(record_info_of(static_cast<const alldep_list*>(nullptr)), "alldep_list",
                 {"schema_version", "total_size", "archives"});
    expect_table(record_info_of(static_cast<const alldep_archive*>(nullptr)), "alldep_archive",
                 {"path", "size", "sha256"});
    expect_table(record_info_of(static_cast<const vt_report*>(nullptr)), "vt_report", {"url", "detections"});
    expect_table(record_info_of(static_cast<const vt_detection*>(nullptr)), "vt_detection",
                 {"engine", "category", "result"});
    expect_table(record_info_of(static_cast<const meta_info*>(nullptr)), "meta_info",
                 {"schema_version", "name", "type", "category", "version", "revision", "description", "artifact",
                  "rule", "dependencies"});
    // The order matters beyond the table here: the plan JSON compared in the last test has its
    // keys in this same sequence.
    expect_table(record_info_of(static_cast<const plan_report*>(nullptr)), "plan_report",
                 {"root_path", "tree", "tree_path", "package_name", "root_archive", "root_archive_size",
                  "deps_total_size", "cache_hit_bytes", "to_download_bytes", "to_download_count",
                  "install_order"});

    const auto& entry = record_info_of(static_cast<const repository_entry*>(nullptr));
    const auto* meta_deps = entry.find(maplume::fnv1a("meta_deps"));
    ASSERT_NE(meta_deps, nullptr);
    EXPECT_TRUE(meta_deps->is_nested_record());
    // Compares addresses: the nested field must lead to the one dep_list table, not to an equal
    // copy.
    EXPECT_EQ(meta_deps->nested_record_info(), &record_info_of(static_cast<const dep_list*>(nullptr)));
    const auto& deps = record_info_of(static_cast<const dep_list*>(nullptr));
    // Both are lists or values to a reader of the document, but the kind decides what the binder
    // accepts: an array field takes a JSON array, a raw value takes any scalar.
    EXPECT_EQ(deps.find(maplume::fnv1a("archives"))->kind(), maplume::field_kind::array);
    EXPECT_EQ(entry.find(maplume::fnv1a("path"))->kind(), maplume::field_kind::raw_value);
}

// The first entry has all twelve keys. The second leaves out rule, artifact, description and
// sha256, puts a null into a dependency list and gives its size as a string, so one document
// covers both complete and slightly wrong input.
constexpr std::string_view sample_index = R"({
  "schema_version": 1,
  "variant": "shared",
  "base_url": "https://mirror.example/shared/",
  "archives": [
    {
      "path": "zlib/zlib-1.3-1-shared.7z",
      "name": "zlib",
      "rule": "zlib",
      "artifact": "lib",
      "version": "1.3",
      "revision": 1,
      "description": "compression library",
      "meta_deps": {"schema_version": 1, "archives": []},
      "meta_alldeps": {"schema_version": 1, "total_size": 0, "archives": []},
      "size": 123456,
      "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "virustotal": {"url": "https://scan.example/zlib", "detections": []}
    },
    {
      "path": "curl/curl-8.5-2-shared.7z",
      "name": "curl",
      "version": "8.5",
      "revision": 2,
      "meta_deps": {"archives": ["zlib/zlib-1.3-1-shared.7z", null, "ssl/ssl-3-shared.7z"]},
      "meta_alldeps": {"total_size": 123456, "archives": [
        {"path": "zlib/zlib-1.3-1-shared.7z", "size": 123456, "sha256": "9f86"}
      ]},
      "size": "123",
      "virustotal": {"url": "u", "detections": [
        {"engine": "Scanner", "category": "malicious", "result": "Trojan.Gen"}
      ]}
    }
  ]
})";

TEST(Schema, ReadsARepositoryIndex) {
    repository_index index;
    ASSERT_TRUE(read(sample_index, index));
    EXPECT_EQ(index.variant.text, "shared");
    EXPECT_EQ(index.base_url.text, "https://mirror.example/shared/");
    // ASSERT rather than EXPECT, since the references below would be out of range with fewer
    // entries.
    ASSERT_EQ(index.archives.size(), 2u);

    const repository_entry& zlib = index.archives[0];
    EXPECT_EQ(zlib.path.text, "zlib/zlib-1.3-1-shared.7z");
    EXPECT_EQ(u64_or_zero(zlib.revision), 1u);
    EXPECT_EQ(u64_or_zero(zlib.size), 123456u);
    EXPECT_EQ(zlib.sha256.text.size(), 64u);
    EXPECT_TRUE(zlib.meta_deps.archives.empty());
    EXPECT_TRUE(zlib.meta_deps.source_text.empty());  // nested lists point into the index text

    const repository_entry& curl = index.archives[1];
    // A key that was not in the document leaves the kind absent, which is distinct from an
    // explicit null.
    EXPECT_EQ(curl.rule.kind, value_kind::absent);
    EXPECT_EQ(curl.sha256.kind, value_kind::absent);
    EXPECT_EQ(u64_or_zero(curl.size), 0u);  // a string is no size
    // The null between the two names is dropped, not stored, so positions shift: the third element
    // of the document is archives[1].
    ASSERT_EQ(curl.meta_deps.archives.size(), 2u);
    EXPECT_EQ(curl.meta_deps.archives[0].text, "zlib/zlib-1.3-1-shared.7z");
    EXPECT_EQ(curl.meta_deps.archives[1].text, "ssl/ssl-3-shared.7z");
    ASSERT_EQ(curl.meta_alldeps.archives.size(), 1u);
    EXPECT_EQ(u64_or_zero(curl.meta_alldeps.archives[0].size), 123456u);
    ASSERT_EQ(curl.virustotal.detections.size(), 1u);
    EXPECT_EQ(curl.virustotal.detections[0].result.text, "Trojan.Gen");

    repository_index moved = std::move(index);  // the views travel with the text
    // Reads a view three levels down after the move. It is good only if the text buffer moved
    // along with the record.
    EXPECT_EQ(moved.archives[1].virustotal.detections[0].engine.text, "Scanner");
}

TEST(Schema, UnknownKeysRejectTheWholeDocument) {
    std::string extra(sample_index);
    // Finds the first "variant", which is at the top level, so the unknown key lands in the index
    // object itself.
    extra.insert(extra.find("\"variant\""), "\"generated\": \"today\", ");
    repository_index index;
    EXPECT_FALSE(read(extra, index));

    std::string nested(sample_index);
    // Only the second entry has revision 2, so this hits an object inside the archives array. The
    // match depends on the sample's exact spacing: if it were not found, insert would throw for a
    // position past the end.
    nested.insert(nested.find("\"revision\": 2"), "\"license\": \"MIT\", ");
    EXPECT_FALSE(read(nested, index));
}

TEST(Schema, ReadsPackageMetadataDocuments) {
    meta_info info;
    ASSERT_TRUE(read(R"({"schema_version":1,"name":"curl","type":"library","category":"net",
                         "version":"8.5","revision":2,"description":"transfers","artifact":"lib",
                         "rule":"curl","dependencies":["zlib","ssl"]})",
                     info));
    EXPECT_EQ(info.artifact.text, "lib");
    ASSERT_EQ(info.dependencies.size(), 2u);

    dep_list deps;
    // The same type that is nested in an index entry can also be the root of a document of its
    // own, with the same dropping of nulls.
    ASSERT_TRUE(read(R"({"archives":["a.7z",null,"b.7z"]})", deps));
    ASSERT_EQ(deps.archives.size(), 2u);
    EXPECT_EQ(deps.archives[0].text, "a.7z");
    EXPECT_EQ(deps.archives[1].text, "b.7z");

    alldep_list all;
    ASSERT_TRUE(read(R"({"schema_version":1,"total_size":30,"archives":[
                         {"path":"a.7z","size":10,"sha256":"aa"},{"path":"b.7z","size":20}]})",
                     all));
    // Neither sum nor completeness is checked by the reader: the second archive has no digest and
    // is still stored.
    ASSERT_EQ(all.archives.size(), 2u);
    EXPECT_EQ(u64_or_zero(all.archives[1].size), 20u);
    EXPECT_EQ(all.archives[1].sha256.kind, value_kind::absent);
    // One unknown key in a list element fails the whole document. What the record holds after a
    // failed read is not examined.
    EXPECT_FALSE(read(R"({"archives":[{"path":"a.7z","digest":"aa"}]})", all));
}

TEST(Schema, PlanJsonCarriesAllElevenKeysInOrder) {
    // An untouched report still writes all its keys, with empty strings, zeros and an empty array,
    // so a consumer need not handle missing ones.
    plan_report empty;
    EXPECT_EQ(maplume::to_json(empty),
              R"({"root_path":"","tree":"","tree_path":"","package_name":"","root_archive":"",)"
              R"("root_archive_size":0,"deps_total_size":0,"cache_hit_bytes":0,"to_download_bytes":0,)"
              R"("to_download_count":0,"install_order":[]})");

    plan_report plan;
    // The C++ literal holds a single backslash. The writer has to escape it, so the raw string
    // below shows two.
    plan.root_path = "C:\\tools";
    plan.tree = "shared";
    plan.tree_path = "C:\\tools\\shared";
    plan.package_name = "curl@8.5";
    plan.root_archive = "curl/curl-8.5-2-shared.7z";
    plan.root_archive_size = 300;
    // The largest 64-bit value must come out digit for digit. Passing it through a double would
    // round it to 18446744073709551616.
    plan.deps_total_size = 18446744073709551615ull;
    plan.cache_hit_bytes = 100;
    plan.to_download_bytes = 200;
    plan.to_download_count = 2;
    plan.install_order = {"zlib/zlib-1.3-1-shared.7z", "curl/curl-8.5-2-shared.7z"};
    // The text is compared exactly, so added whitespace, another key order or a different escape
    // counts as a change of format.
    EXPECT_EQ(maplume::to_json(plan),
              R"({"root_path":"C:\\tools","tree":"shared","tree_path":"C:\\tools\\shared",)"
              R"("package_name":"curl@8.5","root_archive":"curl/curl-8.5-2-shared.7z",)"
              R"("root_archive_size":300,"deps_total_size":18446744073709551615,"cache_hit_bytes":100,)"
              R"("to_download_bytes":200,"to_download_count":2,)"
              R"("install_order":["zlib/zlib-1.3-1-shared.7z","curl/curl-8.5-2-shared.7z"]})");
}

}  // namespace
