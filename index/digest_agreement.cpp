/*
 * Collects, under each archive path, the digest and size given by the index and by the dependency
 * lists, then settles which ones to expect. build_digest_table only records a conflict; it is
 * reported when check_archive_digests looks that archive up and passes its row to digests_agree.
 */
#include "index/digest_agreement.hpp"

#include "maplume/number.hpp"

namespace tessary::install {

digest_table build_digest_table(const std::vector<repository_entry>& entries) {
    digest_table table;
    for (const repository_entry& entry : entries) {
        digest_row& row = table[std::string(entry.path.str())];
        // The first index entry for a path wins, and later duplicates are ignored.
        if (row.in_index) continue;
        row.in_index = true;
        row.index_sha256 = entry.sha256.str();
        row.index_size = maplume::u64_or_zero(entry.size);
    }
    for (const repository_entry& entry : entries) {
        for (const alldep_archive& dep : entry.meta_alldeps.archives) {
            if (dep.path.str().empty()) continue;
            // Adds a row when the index has no entry for the path; in_index then stays false.
            digest_row& row = table[std::string(dep.path.str())];
            if (!row.in_alldeps) {
                row.in_alldeps = true;
                row.alldeps_sha256 = dep.sha256.str();
                row.alldeps_size = maplume::u64_or_zero(dep.size);
            } else if (dep.sha256.str() != row.alldeps_sha256) {
                // The first list's digest stays the reference, and a later match does not clear
                // the flag. Sizes are not compared.
                row.conflict = true;
            }
        }
    }
    return table;
}

status digests_agree(std::string_view archive, const digest_row& row) {
    if (row.conflict) return fail("meta-alldeps sha256 disagree for " + std::string(archive));
    if (row.in_alldeps && !row.index_sha256.empty() && row.index_sha256 != row.alldeps_sha256) {
        return fail("index sha256 and meta-alldeps sha256 disagree for " + std::string(archive));
    }
    return {};
}

bool check_archive_digests(const digest_table& table, std::string_view archive, std::uint64_t& expected_size,
                           std::string& expected_sha256, std::string& error) {
    // Cleared before the lookup, so values from an earlier call cannot be taken for this
    // archive's.
    expected_size = 0;
    expected_sha256.clear();
    const auto found = table.find(archive);
    if (found == table.end()) return true;
    const digest_row& row = found->second;
    if (const status agreed = digests_agree(archive, row); !agreed) {
        error = agreed.error();
        return false;
    }
    if (!row.in_alldeps) {
        expected_sha256 = row.index_sha256;
        expected_size = row.index_size;
        return true;
    }
    expected_sha256 = row.alldeps_sha256;
    // A size of 0 in the lists gives way to the index's: 0 and 500 give 500.
    expected_size = row.alldeps_size != 0 ? row.alldeps_size : row.index_size;
    return true;
}

}  // namespace tessary::install
