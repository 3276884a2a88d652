/*
 * Ties the C++ records to their JSON documents through one table of fields per record, each handed
 * to MAPLUME_RECORD with its type. Records that nest in others stand before the ones that hold
 * them. The source_text members are left out of the tables because they hold the document itself
 * and are not fields of it. A member added to a struct needs a line in its table as well, at its
 * place in the document.
 */
#include "index/schema.hpp"

#include "maplume/define_record.hpp"

namespace tessary::install {

constexpr maplume::field_info dep_list_fields[] = {
    MAPLUME_FIELD(dep_list, schema_version),
    MAPLUME_FIELD(dep_list, archives),
};
// The archives here are bare paths without sizes or digests, so build_plan takes those from the
// index entry of each path.
MAPLUME_RECORD(dep_list, dep_list_fields)

constexpr maplume::field_info alldep_archive_fields[] = {
    MAPLUME_FIELD(alldep_archive, path),
    MAPLUME_FIELD(alldep_archive, size),
    MAPLUME_FIELD(alldep_archive, sha256),
};
// The size given here is the fallback in build_plan for a dependency that the index does not list.
MAPLUME_RECORD(alldep_archive, alldep_archive_fields)

constexpr maplume::field_info alldep_list_fields[] = {
    MAPLUME_FIELD(alldep_list, schema_version),
    MAPLUME_FIELD(alldep_list, total_size),
    MAPLUME_FIELD(alldep_list, archives),
};
// build_plan adds up the sizes itself and does not read total_size.
MAPLUME_RECORD(alldep_list, alldep_list_fields)

constexpr maplume::field_info vt_detection_fields[] = {
    MAPLUME_FIELD(vt_detection, engine),
    MAPLUME_FIELD(vt_detection, category),
    MAPLUME_FIELD(vt_detection, result),
};
MAPLUME_RECORD(vt_detection, vt_detection_fields)

constexpr maplume::field_info vt_report_fields[] = {
    MAPLUME_FIELD(vt_report, url),
    MAPLUME_FIELD(vt_report, detections),
};
MAPLUME_RECORD(vt_report, vt_report_fields)

constexpr maplume::field_info repository_entry_fields[] = {
    MAPLUME_FIELD(repository_entry, path),
    MAPLUME_FIELD(repository_entry, name),
    MAPLUME_FIELD(repository_entry, rule),
    MAPLUME_FIELD(repository_entry, artifact),
    MAPLUME_FIELD(repository_entry, version),
    MAPLUME_FIELD(repository_entry, revision),
    MAPLUME_FIELD(repository_entry, description),
    MAPLUME_FIELD(repository_entry, meta_deps),
    MAPLUME_FIELD(repository_entry, meta_alldeps),
    MAPLUME_FIELD(repository_entry, size),
    MAPLUME_FIELD(repository_entry, sha256),
    MAPLUME_FIELD(repository_entry, virustotal),
};
// Both dependency documents are embedded in the entry, which lets a plan be made before any
// package archive has been downloaded.
MAPLUME_RECORD(repository_entry, repository_entry_fields)

constexpr maplume::field_info repository_index_fields[] = {
    MAPLUME_FIELD(repository_index, schema_version),
    MAPLUME_FIELD(repository_index, variant),
    MAPLUME_FIELD(repository_index, base_url),
    MAPLUME_FIELD(repository_index, archives),
};
// The order of archives carries meaning: where two entries share a path, the lookups by path use
// the first.
MAPLUME_RECORD(repository_index, repository_index_fields)

constexpr maplume::field_info index_meta_fields[] = {
    MAPLUME_FIELD(index_meta, schema_version),
    MAPLUME_FIELD(index_meta, made),
    MAPLUME_FIELD(index_meta, expires),
};
MAPLUME_RECORD(index_meta, index_meta_fields)

constexpr maplume::field_info meta_info_fields[] = {
    MAPLUME_FIELD(meta_info, schema_version),
    MAPLUME_FIELD(meta_info, name),
    MAPLUME_FIELD(meta_info, type),
    MAPLUME_FIELD(meta_info, category),
    MAPLUME_FIELD(meta_info, version),
    MAPLUME_FIELD(meta_info, revision),
    MAPLUME_FIELD(meta_info, description),
    MAPLUME_FIELD(meta_info, artifact),
    MAPLUME_FIELD(meta_info, rule),
    MAPLUME_FIELD(meta_info, dependencies),
};
// The dependencies are a flat list of values in this record; meta_lookup does not use it and works
// from dep_list and alldep_list.
MAPLUME_RECORD(meta_info, meta_info_fields)

constexpr maplume::field_info plan_report_fields[] = {
    MAPLUME_FIELD(plan_report, root_path),
    MAPLUME_FIELD(plan_report, tree),
    MAPLUME_FIELD(plan_report, tree_path),
    MAPLUME_FIELD(plan_report, package_name),
    MAPLUME_FIELD(plan_report, root_archive),
    MAPLUME_FIELD(plan_report, root_archive_size),
    MAPLUME_FIELD(plan_report, deps_total_size),
    MAPLUME_FIELD(plan_report, cache_hit_bytes),
    MAPLUME_FIELD(plan_report, to_download_bytes),
    MAPLUME_FIELD(plan_report, to_download_count),
    MAPLUME_FIELD(plan_report, install_order),
};
// Unlike the parsed documents, this record owns its strings and counters and is filled by
// build_plan. print_plan_json writes it through this table, so a change of names here changes what
// tools receive. The tree field holds the variant, while tree_path holds the directory.
MAPLUME_RECORD(plan_report, plan_report_fields)

}  // namespace tessary::install
