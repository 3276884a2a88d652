#pragma once
// The digest an archive must have, where the index entry and the embedded
// all-dependency lists of every package must agree.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/path_hash.hpp"
#include "common/result.hpp"
#include "index/schema.hpp"

namespace tessary::install {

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

// Whether the row's sources agree: "meta-alldeps sha256 disagree for
// <archive>" when two all-dependency lists differ, "index sha256 and
// meta-alldeps sha256 disagree for <archive>" when the index gives another
// non-empty digest than they do.
status digests_agree(std::string_view archive, const digest_row& row);

// The digest and size an archive must have. False with `error` set when the
// sources disagree; true with empty outputs when nothing knows the archive.
bool check_archive_digests(const digest_table& table, std::string_view archive, std::uint64_t& expected_size,
                           std::string& expected_sha256, std::string& error);

}  // namespace tessary::install
