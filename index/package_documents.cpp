/*
 * Answers what an archive depends on, from the index where it is listed and otherwise from its
 * cached package file. The lookup maps hold only pointers, either to records inside the index or
 * to records parsed later and owned by the two deques. A miss fills the map, so asking again about
 * the same archive does not read it a second time.
 */
#include "index/package_documents.hpp"

#include <stdexcept>
#include <utility>

#include "archive/package_meta.hpp"

namespace tessary::install {
namespace {

template <class Record>
Record parse_meta(const std::filesystem::path& packages, std::string_view archive, std::string_view entry) {
    Record record;
    if (!maplume::parse(read_meta_entry(packages, archive, entry), record)) {
        throw std::runtime_error("meta parse failed");
    }
    return record;
}

}  // namespace

meta_info read_meta_info(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<meta_info>(packages, archive, meta_info_name);
}

dep_list read_meta_deps(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<dep_list>(packages, archive, meta_deps_name);
}

alldep_list read_meta_alldeps(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<alldep_list>(packages, archive, meta_alldeps_name);
}

meta_lookup::meta_lookup(const std::vector<repository_entry>& entries, std::filesystem::path packages)
    : packages_(std::move(packages)) {
    for (const repository_entry& entry : entries) {
        // try_emplace leaves an existing key alone, which is how the first of several entries with
        // one path wins.
        deps_.try_emplace(std::string(entry.path.str()), &entry.meta_deps);
        alldeps_.try_emplace(std::string(entry.path.str()), &entry.meta_alldeps);
    }
}

std::vector<std::string> meta_lookup::direct_dependencies(std::string_view archive) {
    auto found = deps_.find(archive);
    if (found == deps_.end()) {
        dep_list loaded;
        try {
            loaded = read_meta_deps(packages_, archive);
        } catch (const std::exception&) {
            // The empty record is stored like a real one, so a failed read is remembered and not
            // tried again, even if the archive arrives later.
            loaded = dep_list{};
        }
        // The record must be in the deque before the map takes its address, since `loaded` ends
        // with this block.
        loaded_deps_.push_back(std::move(loaded));
        found = deps_.emplace(std::string(archive), &loaded_deps_.back()).first;
    }
    std::vector<std::string> paths;
    paths.reserve(found->second->archives.size());
    for (const maplume::value_t& path : found->second->archives) paths.emplace_back(path.str());
    return paths;
}

void meta_lookup::needed_archives(std::string_view archive, std::set<std::string, std::less<>>& needed) {
    auto found = alldeps_.find(archive);
    if (found == alldeps_.end()) {
        alldep_list loaded;
        try {
            loaded = read_meta_alldeps(packages_, archive);
        } catch (const std::exception&) {
            loaded = alldep_list{};
        }
        loaded_alldeps_.push_back(std::move(loaded));
        found = alldeps_.emplace(std::string(archive), &loaded_alldeps_.back()).first;
    }
    const alldep_list& list = *found->second;
    if (!list.archives.empty()) {
        for (const alldep_archive& dep : list.archives) needed.emplace(dep.path.str());
        return;
    }
    // The list is also empty after a failed read. Only one level is added here, not what those
    // dependencies need in turn.
    for (std::string& path : direct_dependencies(archive)) needed.insert(std::move(path));
}

}  // namespace tessary::install
