/*
 * Compares files in the tree with the entries of cached archives and rewrites those that differ.
 * The first pass returns each differing file together with the bytes it should hold, so the second
 * writes from memory and no longer needs the cached copies. Failures are not reported: the file
 * concerned is passed over.
 */
#include "archive/staying_bytes.hpp"

#include <map>
#include <string_view>

#include "archive/file_list.hpp"
#include "common/file_system.hpp"
#include "sevenz/archive_reader.hpp"
#include "tree/item_path.hpp"
#include "tree/layout.hpp"
#include "tree/temporary_journal.hpp"

namespace tessary::install {
namespace {

// Writes `bytes` over `file` in one step; nothing changes on failure.
void replace_whole(const std::filesystem::path& file, const std::string& bytes, temporary_journal& journal) {
    const std::filesystem::path dir = file.parent_path();
    std::filesystem::path temporary;
    // With .tmp.a.txt.0 taken, a.txt gets .tmp.a.txt.1; a name whose status cannot be read counts
    // as taken.
    for (int n = 0; temporary.empty() && n < 100; ++n) {
        std::filesystem::path candidate = dir / (".tmp." + path_text(file.filename()) + "." + std::to_string(n));
        path_kind kind = path_kind::none;
        if (!link_status(candidate, kind) && kind == path_kind::none) temporary = std::move(candidate);
    }
    if (temporary.empty() || !journal.record({temporary})) return;
    output_file out;
    // Fails if something took the name since the probe; returning here skips the cleanup below,
    // which would delete that other file.
    if (create_file(temporary, creation::exclusive, out)) return;
    const bool written = !out.write(bytes.data(), bytes.size()) && !out.flush_to_disk();
    // The close comes first so that it runs even after a failed write; the rename is reached only
    // when both succeeded.
    if (out.close() || !written || rename_over(temporary, file)) {
        (void)remove_path(temporary);
        return;
    }
    (void)flush_directory(dir);
}

}  // namespace

std::vector<bytes_to_put_back> differing_bytes(const std::filesystem::path& tree,
                                               const std::vector<staying_owner>& owners) {
    std::vector<bytes_to_put_back> differing;
    std::map<std::string, bool> releases;  // archive -> its cached copy is the recorded release
    for (const staying_owner& owner : owners) {
        const result<std::filesystem::path> relative = cache_relative_path(owner.archive);
        if (!relative) continue;
        auto [known, added] = releases.try_emplace(owner.archive, false);
        // Checked once per archive, with the digest of its first owner in the list.
        if (added) known->second = cached_is_recorded_release(tree, owner.archive, owner.sha256);
        if (!known->second) continue;
        result<std::string> bytes = read_entry_from_file(package_cache_path(tree) / *relative, owner.entry);
        if (!bytes) continue;
        std::string there;
        const std::error_code unread = read_whole_file(owner.file, bytes->size(), there);
        // A file that cannot be read counts as differing.
        if (!unread && there == *bytes) continue;
        differing.push_back({owner, std::move(bytes).value()});
    }
    return differing;
}

void put_back_bytes(const std::filesystem::path& tree, const std::vector<bytes_to_put_back>& files) {
    if (files.empty()) return;
    temporary_journal journal(tree);
    // One file's failure neither stops the rest nor undoes those before it.
    for (const bytes_to_put_back& file : files) replace_whole(file.owner.file, file.bytes, journal);
}

}  // namespace tessary::install
