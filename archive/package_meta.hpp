#pragma once
// The four metadata files every package archive carries at its top level,
// read straight out of the cached archive, plus the digest cross-check of the
// index against the embedded all-dependency lists and the dependency lookups
// for archives the current index may no longer list.
//
// The read_meta_* functions throw std::runtime_error with the message; the
// rest never throw for missing or broken files.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/planner.hpp"
#include "index/schema.hpp"

namespace tessary::install {

inline constexpr std::string_view meta_info_name = "meta-info.json";
inline constexpr std::string_view meta_deps_name = "meta-deps.json";
inline constexpr std::string_view meta_alldeps_name = "meta-alldeps.json";
inline constexpr std::string_view meta_files_name = "meta-files.txt";

// The bytes of one entry of {packages}/{archive}. Throws "archive not found:
// <archive>" when nothing is cached there, the reader's message (or "meta
// extract failed") when the entry cannot be read. An archive path that would
// lead outside the cache is refused with the cache's own message.
std::string read_meta_entry(const std::filesystem::path& packages, std::string_view archive,
                            std::string_view entry);

// As above, then parsed; "meta parse failed" when the JSON does not bind.
meta_info read_meta_info(const std::filesystem::path& packages, std::string_view archive);
dep_list read_meta_deps(const std::filesystem::path& packages, std::string_view archive);
alldep_list read_meta_alldeps(const std::filesystem::path& packages, std::string_view archive);

// The non-empty LF-separated lines of meta-files.txt in file order, taken byte
// for byte, without the lines that begin with "meta-".
std::vector<std::string> read_meta_files(const std::filesystem::path& packages, std::string_view archive);

// Bytes of the regular files the archive's file list names inside the tree,
// never counting the tree itself, anything outside it or the package cache.
// 0 when the list cannot be read.
std::uint64_t installed_files_size(const std::filesystem::path& tree, std::string_view archive);

// What the index and the all-dependency lists say about one archive.
struct digest_row {
    std::string index_sha256;
    std::uint64_t index_size = 0;
    bool in_index = false;
    std::string alldeps_sha256;
    std::uint64_t alldeps_size = 0;
    bool in_alldeps = false;
    bool conflict = false;  // two all-dependency lists give different digests
};

using digest_table = std::unordered_map<std::string, digest_row, path_hash, std::equal_to<>>;

digest_table build_digest_table(const std::vector<repository_entry>& entries);

// The digest and size an archive must have. False with `error` set when the
// sources disagree; true with empty outputs when nothing knows the archive.
bool check_archive_digests(const digest_table& table, std::string_view archive, std::uint64_t& expected_size,
                           std::string& expected_sha256, std::string& error);

// Dependency records by archive path: the index's copies first (first entry
// wins), then records read from cached archives as they are asked for. Built
// once per command; the index it was built from must outlive it.
class meta_lookup {
public:
    meta_lookup(const std::vector<repository_entry>& entries, std::filesystem::path packages);

    meta_lookup(const meta_lookup&) = delete;
    meta_lookup& operator=(const meta_lookup&) = delete;

    // The archive's direct dependencies (an unreadable archive has none).
    std::vector<std::string> direct_dependencies(std::string_view archive);

    // Adds everything the archive needs to `needed`: its all-dependency list,
    // or its direct dependencies when that list is empty.
    void needed_archives(std::string_view archive, std::set<std::string, std::less<>>& needed);

private:
    std::filesystem::path packages_;
    std::unordered_map<std::string, const dep_list*, path_hash, std::equal_to<>> deps_;
    std::unordered_map<std::string, const alldep_list*, path_hash, std::equal_to<>> alldeps_;
    // Records read from archives; a deque keeps their addresses stable.
    std::deque<dep_list> loaded_deps_;
    std::deque<alldep_list> loaded_alldeps_;
};

}  // namespace tessary::install
