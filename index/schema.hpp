#pragma once
// Records of every JSON document the installer reads or writes. Fields are in
// document order; root-capable records own their document in source_text.
// Including this header is enough to read the documents with maplume::parse
// and to write them with maplume::to_json.
#include <cstdint>
#include <string>
#include <vector>

#include "maplume/number.hpp"
#include "maplume/parse.hpp"
#include "maplume/reflect.hpp"
#include "maplume/value.hpp"
#include "maplume/write.hpp"

namespace tessary::install {

using maplume::value_t;

struct dep_list {
    value_t schema_version;
    std::vector<value_t> archives;
    std::string source_text;
};

struct alldep_archive {
    value_t path;
    value_t size;
    value_t sha256;
};

struct alldep_list {
    value_t schema_version;
    value_t total_size;
    std::vector<alldep_archive> archives;
    std::string source_text;
};

struct vt_detection {
    value_t engine;
    value_t category;
    value_t result;
};

struct vt_report {
    value_t url;
    std::vector<vt_detection> detections;
};

struct repository_entry {
    value_t path;
    value_t name;
    value_t rule;
    value_t artifact;
    value_t version;
    value_t revision;
    value_t description;
    dep_list meta_deps;
    alldep_list meta_alldeps;
    value_t size;
    value_t sha256;
    vt_report virustotal;
};

struct repository_index {
    value_t schema_version;
    value_t variant;
    value_t base_url;
    std::vector<repository_entry> archives;
    std::string source_text;
};

// index-meta.json, beside index.json in index.7z: when the index was made and
// until when it may be used, both as UTC times "YYYY-MM-DDTHH:MM:SSZ".
struct index_meta {
    value_t schema_version;
    value_t made;
    value_t expires;
    std::string source_text;
};

struct meta_info {
    value_t schema_version;
    value_t name;
    value_t type;
    value_t category;
    value_t version;
    value_t revision;
    value_t description;
    value_t artifact;
    value_t rule;
    std::vector<value_t> dependencies;
    std::string source_text;
};

struct plan_report {
    std::string root_path;
    std::string tree;
    std::string tree_path;
    std::string package_name;
    std::string root_archive;
    std::uint64_t root_archive_size = 0;
    std::uint64_t deps_total_size = 0;
    std::uint64_t cache_hit_bytes = 0;
    std::uint64_t to_download_bytes = 0;
    std::uint64_t to_download_count = 0;
    std::vector<std::string> install_order;
};

// Field tables (JSON names, order and setters) of every record above.
const maplume::record_info& record_info_of(const dep_list*) noexcept;
const maplume::record_info& record_info_of(const alldep_archive*) noexcept;
const maplume::record_info& record_info_of(const alldep_list*) noexcept;
const maplume::record_info& record_info_of(const vt_detection*) noexcept;
const maplume::record_info& record_info_of(const vt_report*) noexcept;
const maplume::record_info& record_info_of(const repository_entry*) noexcept;
const maplume::record_info& record_info_of(const repository_index*) noexcept;
const maplume::record_info& record_info_of(const index_meta*) noexcept;
const maplume::record_info& record_info_of(const meta_info*) noexcept;
const maplume::record_info& record_info_of(const plan_report*) noexcept;

}  // namespace tessary::install
