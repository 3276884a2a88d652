/*
 * Decides what an upgrade removes, replaces and installs, without changing the tree. It finds the
 * installed releases of the target's package, compares what they need with what the target needs,
 * and compares digests for archives found on both sides. The cache answers where the index or a
 * record has no information.
 */
#include "app/upgrade_selection.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/file_system.hpp"
#include "common/sha256.hpp"
#include "index/installed_release.hpp"
#include "index/local_index.hpp"
#include "tree/item_path.hpp"

namespace tessary::install {
namespace {

// Whether an installed archive is a release of the target's package: its own
// path, a sibling name-version-revision.7z, or the same name and artifact by
// the index or, for archives the index no longer lists, by the cached copy.
bool belongs_to(const repository_index& index, cached_archives& cache, const std::string& path,
                const repository_entry& target) {
    if (path == target.path.str() || is_release_of(path, target)) return true;
    // Once the index lists the path, its entry decides alone; the cached copy is consulted only
    // for unlisted archives.
    if (const repository_entry* listed = find_archive_by_path(index, path)) {
        return listed->name.str() == target.name.str() && listed->artifact.str() == target.artifact.str();
    }
    const std::optional<cached_archives::identity> cached = cache.identity_of(path);
    return cached && cached->name == target.name.str() && cached->artifact == target.artifact.str();
}

std::string_view index_digest(const repository_index& index, std::string_view path) {
    const repository_entry* entry = find_archive_by_path(index, path);
    return entry != nullptr ? entry->sha256.str() : std::string_view{};
}

}  // namespace

upgrade_selection select_upgrade(const repository_index& index, const repository_entry& target,
                                 const installed_list& records, meta_lookup& lookup, cached_archives& cache) {
    upgrade_selection chosen;
    for (const installed_record& record : records) {
        if (belongs_to(index, cache, record.path, target)) chosen.releases.insert(record.path);
    }
    // The caller reads empty releases as "not installed", before it checks whether there is
    // anything to do.
    if (chosen.releases.empty()) return chosen;

    path_set old_needs = chosen.releases;
    for (const std::string& archive : chosen.releases) lookup.needed_archives(archive, old_needs);
    path_set new_needs{std::string(target.path.str())};
    lookup.needed_archives(target.path.str(), new_needs);

    // A release whose path the target still needs is not removed; the digest check below decides
    // whether it is replaced.
    path_set removing;
    for (const std::string& archive : chosen.releases) {
        if (!new_needs.contains(archive)) removing.insert(archive);
    }
    // With old needs {a-1, b, c} and new needs {a-2, b, d}, this holds a-1 and c. Then a-1 goes as
    // a release, c goes unless a staying record needs it, d is installed, and b is replaced only
    // if its digest differs.
    path_set left_behind;  // what the old release needed and the new one does not
    for (const std::string& archive : old_needs) {
        if (!new_needs.contains(archive)) left_behind.insert(archive);
    }
    // The candidates stay the same on every pass, so orphans unrelated to this package are left
    // alone.
    add_orphans(lookup, records, removing, [&](const path_set&) { return left_behind; });

    for (const std::string& archive : new_needs) {
        const installed_record* record = find_installed(records, archive);
        if (record == nullptr) {
            chosen.install.push_back(archive);
            continue;
        }
        const std::string_view wanted = index_digest(index, archive);
        // The digest it was unpacked from: its record's, else its cached copy's.
        if (wanted.empty() || wanted != (record->sha256.empty() ? cache.digest_of(archive) : record->sha256)) {
            chosen.replace.push_back(archive);
        }
    }

    // If a needs b, the order is b, a; reversing it makes a go before the b it relies on.
    chosen.remove = dependencies_first(lookup, removing);
    std::reverse(chosen.remove.begin(), chosen.remove.end());
    // Includes unchanged archives as well. The install and replace lists are in byte order, so
    // upgrade filters this one to get its unpacking order.
    chosen.needed = dependencies_first(lookup, new_needs);
    return chosen;
}

std::optional<cached_archives::identity> package_cache::identity_of(std::string_view archive) {
    try {
        const meta_info info = read_meta_info(packages_, archive);
        return identity{std::string(info.name.str()), std::string(info.artifact.str())};
    } catch (const std::exception&) {
        // Unreadable metadata means no identity, so belongs_to does not count the archive as a
        // release.
        return std::nullopt;
    }
}

std::string package_cache::digest_of(std::string_view archive) {
    const result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) return {};
    const std::filesystem::path file = packages_ / *relative;
    path_kind kind = path_kind::none;
    // A failed status query and an absent file both give an empty digest, as does a failed hash
    // below.
    if (target_status(file, kind) || kind == path_kind::none) return {};
    result<std::string> digest = sha256_file(file);
    return digest ? std::move(digest).value() : std::string{};
}

}  // namespace tessary::install
