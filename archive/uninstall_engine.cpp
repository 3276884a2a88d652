#include "archive/uninstall_engine.hpp"

#include <set>
#include <algorithm>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>

#include "archive/file_list.hpp"
#include "tree/reserved_entry.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace fs = std::filesystem;
namespace {

using removed_bytes = std::function<void(std::uint64_t)>;

// Lexically normalized, without a trailing separator, so that comparisons
// and relative paths see the same components.
fs::path normal_dir(const fs::path& dir) {
    fs::path normal = dir.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// Lexically, `path` lies strictly below `base`, or is `base` itself.
bool lies_inside(const fs::path& path, const fs::path& base) {
    const fs::path relative = path.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

fs::path line_path(std::string_view line) { return fs::path(std::u8string(line.begin(), line.end())); }

// The places removal must respect, worked out once per tree.
struct boundaries {
    fs::path tree;             // lexical
    fs::path cache;            // lexical
    fs::path resolved_tree;    // through links
    fs::path resolved_cache;   // through links

    explicit boundaries(const fs::path& tree_dir)
        : tree(normal_dir(tree_dir)), cache(normal_dir(package_cache_path(tree_dir))) {
        std::error_code ec;
        resolved_tree = normal_dir(fs::weakly_canonical(tree, ec));
        if (ec) resolved_tree = tree;
        resolved_cache = normal_dir(fs::weakly_canonical(cache, ec));
        if (ec) resolved_cache = cache;
    }

    // A directory whose entries removal may touch: through any links it
    // still leads into the tree and not into the cache.
    bool may_touch_entries_of(const fs::path& dir) const {
        std::error_code ec;
        const fs::path resolved = normal_dir(fs::weakly_canonical(dir, ec));
        if (ec) return false;
        return lies_inside(resolved, resolved_tree) && !lies_inside(resolved, resolved_cache);
    }

    bool is_bookkeeping(const fs::path& path) const { return is_reserved_entry(path.lexically_relative(tree)); }

    std::optional<fs::path> removable(std::string_view line) const {
        const fs::path file = normal_dir(tree / line_path(line));
        if (file == tree || !lies_inside(file, tree) || lies_inside(file, cache) || is_bookkeeping(file)) {
            return std::nullopt;
        }
        if (!may_touch_entries_of(file.parent_path())) return std::nullopt;
        return file;
    }
};

std::uint64_t regular_file_size(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return 0;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

std::uint64_t listed_size(const boundaries& limits, const std::vector<std::string>& files) {
    std::uint64_t total = 0;
    for (const std::string& line : files) {
        if (const std::optional<fs::path> file = limits.removable(line)) total += regular_file_size(*file);
    }
    return total;
}

// Climbs from the removed path's parent, removing directories as long as
// they are empty; stops at the tree, the cache and anything that is not a
// plain directory.
void prune_empty_parents(const boundaries& limits, const fs::path& removed) {
    for (fs::path dir = removed.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path normal = normal_dir(dir);
        if (normal == limits.tree || !lies_inside(normal, limits.tree)) return;
        if (lies_inside(normal, limits.cache)) return;
        std::error_code ec;
        const fs::file_status kind = fs::symlink_status(normal, ec);
        if (!fs::exists(kind) || !fs::is_directory(kind)) return;
        if (!fs::is_empty(normal)) return;  // throws: a directory we cannot look into is a real failure
        if (!limits.may_touch_entries_of(normal.parent_path())) return;
        fs::remove(normal, ec);
    }
}

struct turn {
    std::string_view archive;
    const archive_file_list* list;  // null when it could not be read
    std::string_view error;
};

std::string_view recorded_digest(const installed_list* records, std::string_view archive) {
    const installed_record* record = records ? find_installed(*records, archive) : nullptr;
    return record ? std::string_view(record->sha256) : std::string_view{};
}

// Paths, as removal names them, that an archive staying installed also lists.
// Those stay: deleting them would break the archive that still has them.
// A staying archive whose list cannot be read protects nothing.
std::set<fs::path> kept_by_others(const boundaries& limits, const installed_list* records,
                                  const std::vector<turn>& turns) {
    std::set<fs::path> kept;
    if (!records) return kept;
    for (const installed_record& record : *records) {
        const bool leaving = std::any_of(turns.begin(), turns.end(), [&](const turn& t) { return t.archive == record.path; });
        if (leaving) continue;
        const result<std::vector<std::string>> files = installed_file_list(limits.tree, record.path, record.sha256);
        if (!files) continue;
        for (const std::string& line : *files) {
            if (std::optional<fs::path> file = limits.removable(line)) kept.insert(*std::move(file));
        }
    }
    return kept;
}

void remove_lines(const boundaries& limits, const std::vector<std::string>& files, const std::set<fs::path>& kept,
                  const removed_bytes& removed) {
    for (const std::string& line : files) {
        const std::optional<fs::path> file = limits.removable(line);
        if (!file || kept.contains(*file)) continue;
        const std::uint64_t size = regular_file_size(*file);
        std::error_code ec;
        fs::remove(*file, ec);  // a missing path or a directory still in use is not an error
        if (removed) removed(size);
        prune_empty_parents(limits, *file);
    }
}

// Finishes the batch on every way out, exceptions included.
struct finish_on_exit {
    progress_observer& progress;
    ~finish_on_exit() { progress.finished(); }
};


uninstall_outcome remove_in_turn(const fs::path& tree, const std::vector<turn>& turns, installed_list* records,
                                 bool drop_records, progress_observer& progress, const removal_start& starting) {
    uninstall_outcome outcome;
    if (turns.empty()) return outcome;

    std::uint64_t total = 0;
    for (const turn& t : turns) total += t.list ? t.list->weight : 0;

    const boundaries limits(tree);
    const std::set<fs::path> kept = kept_by_others(limits, records, turns);
    progress.started(turns.size(), total);
    const finish_on_exit finisher{progress};
    std::uint64_t overall = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const turn& t = turns[i];
        if (!t.list) {
            outcome.error = t.error.empty() ? "meta extract failed" : std::string(t.error);
            return outcome;
        }
        if (starting) {
            if (status begun = starting(t.archive); !begun) {
                outcome.error = begun.error();
                return outcome;
            }
        }
        std::uint64_t mine = 0;
        remove_lines(limits, t.list->files, kept, [&](std::uint64_t size) {
            mine += size;
            overall += size;
            progress.progressed(t.archive, mine, t.list->weight, overall);
        });
        drop_kept_file_list(tree, t.archive);
        if (drop_records && records) erase_installed(*records, t.archive);
        progress.item_done(t.archive);
        outcome.completed = i + 1;
    }
    return outcome;
}

}  // namespace

result<archive_file_list> read_archive_file_list(const fs::path& tree, std::string_view archive,
                                                 std::string_view recorded_sha256) {
    result<std::vector<std::string>> files = installed_file_list(tree, archive, recorded_sha256);
    if (!files) return fail(files.error());
    archive_file_list list;
    list.archive = archive;
    list.files = std::move(files).value();
    list.weight = listed_size(boundaries(tree), list.files);
    return list;
}

std::optional<fs::path> removable_path(const fs::path& tree, std::string_view line) {
    return boundaries(tree).removable(line);
}

uninstall_outcome uninstall_archives(const fs::path& tree, const std::vector<std::string>& archives,
                                     installed_list* records, bool drop_records, progress_observer& progress,
                                     const removal_start& starting) {
    // Every list is read once, up front, for the weights; an unreadable one
    // stops the run only when its turn comes.
    std::vector<result<archive_file_list>> read;
    read.reserve(archives.size());
    for (const std::string& archive : archives) read.push_back(read_archive_file_list(tree, archive, recorded_digest(records, archive)));

    std::vector<turn> turns;
    turns.reserve(archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (read[i]) {
            turns.push_back({archives[i], &read[i].value(), {}});
        } else {
            turns.push_back({archives[i], nullptr, read[i].error()});
        }
    }
    return remove_in_turn(tree, turns, records, drop_records, progress, starting);
}

uninstall_outcome uninstall_listed(const fs::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list* records, bool drop_records, progress_observer& progress,
                                   const removal_start& starting) {
    std::vector<turn> turns;
    turns.reserve(lists.size());
    for (const archive_file_list& list : lists) turns.push_back({list.archive, &list, {}});
    return remove_in_turn(tree, turns, records, drop_records, progress, starting);
}

}  // namespace tessary::install
