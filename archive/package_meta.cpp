#include "archive/package_meta.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "archive/archive_reader.hpp"
#include "maplume/number.hpp"
#include "net/item_path.hpp"
#include "tree/layout.hpp"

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

// Lexically, `path` lies strictly below `base`.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::filesystem::path relative = path.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::string read_meta_entry(const std::filesystem::path& packages, std::string_view archive,
                            std::string_view entry) {
    result<std::filesystem::path> relative = cache_relative_path(archive);
    if (!relative) throw std::runtime_error(relative.error());
    const std::filesystem::path file = packages / *relative;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        throw std::runtime_error("archive not found: " + std::string(archive));
    }
    result<std::string> bytes = read_entry_from_file(file, entry);
    if (!bytes) throw std::runtime_error(bytes.error().empty() ? "meta extract failed" : bytes.error());
    return std::move(bytes).value();
}

meta_info read_meta_info(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<meta_info>(packages, archive, meta_info_name);
}

dep_list read_meta_deps(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<dep_list>(packages, archive, meta_deps_name);
}

alldep_list read_meta_alldeps(const std::filesystem::path& packages, std::string_view archive) {
    return parse_meta<alldep_list>(packages, archive, meta_alldeps_name);
}

std::vector<std::string> read_meta_files(const std::filesystem::path& packages, std::string_view archive) {
    const std::string text = read_meta_entry(packages, archive, meta_files_name);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.starts_with("meta-")) continue;
        lines.emplace_back(line);
    }
    return lines;
}

std::uint64_t installed_files_size(const std::filesystem::path& tree, std::string_view archive) {
    std::vector<std::string> lines;
    try {
        lines = read_meta_files(package_cache_path(tree), archive);
    } catch (const std::exception&) {
        return 0;
    }
    const std::filesystem::path root = tree.lexically_normal();
    const std::filesystem::path cache = package_cache_path(tree).lexically_normal();
    std::uint64_t total = 0;
    for (const std::string& line : lines) {
        const std::filesystem::path file =
            (tree / std::filesystem::path(std::u8string(line.begin(), line.end()))).lexically_normal();
        if (file == root || !lies_inside(file, root) || lies_inside(file, cache)) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        const std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (!ec) total += size;
    }
    return total;
}

digest_table build_digest_table(const std::vector<repository_entry>& entries) {
    digest_table table;
    for (const repository_entry& entry : entries) {
        digest_row& row = table[std::string(entry.path.str())];
        if (row.in_index) continue;
        row.in_index = true;
        row.index_sha256 = entry.sha256.str();
        row.index_size = maplume::u64_or_zero(entry.size);
    }
    for (const repository_entry& entry : entries) {
        for (const alldep_archive& dep : entry.meta_alldeps.archives) {
            if (dep.path.str().empty()) continue;
            digest_row& row = table[std::string(dep.path.str())];
            if (!row.in_alldeps) {
                row.in_alldeps = true;
                row.alldeps_sha256 = dep.sha256.str();
                row.alldeps_size = maplume::u64_or_zero(dep.size);
            } else if (dep.sha256.str() != row.alldeps_sha256) {
                row.conflict = true;
            }
        }
    }
    return table;
}

bool check_archive_digests(const digest_table& table, std::string_view archive, std::uint64_t& expected_size,
                           std::string& expected_sha256, std::string& error) {
    expected_size = 0;
    expected_sha256.clear();
    const auto found = table.find(archive);
    if (found == table.end()) return true;
    const digest_row& row = found->second;
    if (row.conflict) {
        error = "meta-alldeps sha256 disagree for " + std::string(archive);
        return false;
    }
    if (!row.in_alldeps) {
        expected_sha256 = row.index_sha256;
        expected_size = row.index_size;
        return true;
    }
    if (!row.index_sha256.empty() && row.index_sha256 != row.alldeps_sha256) {
        error = "index sha256 and meta-alldeps sha256 disagree for " + std::string(archive);
        return false;
    }
    expected_sha256 = row.alldeps_sha256;
    expected_size = row.alldeps_size != 0 ? row.alldeps_size : row.index_size;
    return true;
}

meta_lookup::meta_lookup(const std::vector<repository_entry>& entries, std::filesystem::path packages)
    : packages_(std::move(packages)) {
    for (const repository_entry& entry : entries) {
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
            loaded = dep_list{};
        }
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
    for (std::string& path : direct_dependencies(archive)) needed.insert(std::move(path));
}

}  // namespace tessary::install
