#include "archive/uninstall_engine.hpp"

#include <functional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "archive/file_list.hpp"
#include "common/file_system.hpp"
#include "common/same_file.hpp"
#include "tree/layout.hpp"
#include "tree/reserved_entry.hpp"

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

std::optional<fs::path> resolved(const fs::path& path) {
    fs::path real;
    if (real_path(path, real)) return std::nullopt;
    return normal_dir(real);
}

// The places removal must respect, worked out once per run.
class boundaries {
public:
    fs::path tree;             // lexical
    fs::path cache;            // lexical

    explicit boundaries(const fs::path& tree_dir)
        : tree(normal_dir(tree_dir)), cache(normal_dir(package_cache_path(tree_dir))), bookkeeping_(tree) {
        real_tree_ = resolved(tree).value_or(tree);
        real_cache_ = resolved(cache).value_or(cache);
    }

    // Where an existing directory is once links are followed, if removal may
    // touch its entries: inside the tree and not inside the cache. Files of a
    // directory come one after the other, so the last answer is kept.
    const std::optional<fs::path>& touchable(const fs::path& dir) {
        if (dir != last_dir_) {
            last_dir_ = dir;
            last_real_ = resolved(dir);
            if (last_real_ && (!lies_inside(*last_real_, real_tree_) || lies_inside(*last_real_, real_cache_)))
                last_real_.reset();
        }
        return last_real_;
    }

    std::optional<fs::path> removable(std::string_view line) {
        const std::optional<fs::path> inside = lexically_removable(line);
        if (!inside) return std::nullopt;
        const fs::path& file = *inside;
        const std::optional<fs::path>& real_parent = touchable(file.parent_path());
        if (!real_parent) return std::nullopt;
        // Below the tree as the system finds it: a link on the way or another
        // name of a bookkeeping file must not lead to it.
        fs::path below = real_parent->lexically_relative(real_tree_);
        if (below == ".") below.clear();
        if (bookkeeping_.reserved(below / file.filename())) return std::nullopt;
        return file;
    }

    // A line whose directory is gone: what a removal cut short left of its
    // parents may still be pruned from it.
    std::optional<fs::path> in_missing_directory(std::string_view line) const {
        std::optional<fs::path> file = lexically_removable(line);
        path_kind kind = path_kind::none;
        if (!file || link_status(file->parent_path(), kind) || kind != path_kind::none) return std::nullopt;
        return file;
    }

private:
    std::optional<fs::path> lexically_removable(std::string_view line) const {
        fs::path file = normal_dir(tree / line_path(line));
        if (file == tree || !lies_inside(file, tree) || lies_inside(file, cache) ||
            is_reserved_entry(file.lexically_relative(tree)))
            return std::nullopt;
        return file;
    }

    fs::path real_tree_;
    fs::path real_cache_;
    bookkeeping_guard bookkeeping_;
    fs::path last_dir_;
    std::optional<fs::path> last_real_;
};

std::uint64_t file_size_of(const fs::path& file) {
    std::uint64_t size = 0;
    return regular_file_size(file, size) ? 0 : size;
}

std::uint64_t listed_size(boundaries& limits, const std::vector<std::string>& files) {
    std::uint64_t total = 0;
    for (const std::string& line : files) {
        if (const std::optional<fs::path> file = limits.removable(line)) total += file_size_of(*file);
    }
    return total;
}

// Climbs from the removed path's parent, removing directories as long as
// they are empty; stops at the tree, the cache and anything that is not a
// plain directory. A directory already gone is climbed through: a removal
// cut short after it may have left its parents.
void prune_empty_parents(boundaries& limits, const fs::path& removed) {
    for (fs::path dir = removed.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path normal = normal_dir(dir);
        if (normal == limits.tree || !lies_inside(normal, limits.tree)) return;
        if (lies_inside(normal, limits.cache)) return;
        path_kind kind = path_kind::none;
        if (link_status(normal, kind)) return;
        if (kind == path_kind::none) continue;
        if (kind != path_kind::directory) return;
        bool empty = false;
        // A directory we cannot look into is a real failure.
        if (const std::error_code error = directory_is_empty(normal, empty))
            throw fs::filesystem_error("cannot read directory", normal, error);
        if (!empty) return;
        if (!limits.touchable(normal.parent_path())) return;
        (void)remove_path(normal);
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

// The files that archives staying installed also list, so that another
// spelling of a shared file keeps it too. Each staying list is read once per
// run; only its lines that may name a leaving file are looked up. A staying
// archive whose list cannot be read protects nothing.
same_file_set kept_by_others(boundaries& limits, const installed_list* records, const std::vector<turn>& turns) {
    same_file_set kept;
    if (!records) return kept;
    std::unordered_set<std::string_view> leaving;
    for (const turn& t : turns) {
        leaving.insert(t.archive);
        if (!t.list) continue;
        for (const std::string& line : t.list->files) {
            if (const std::optional<fs::path> file = limits.removable(line)) kept.expect(*file);
        }
    }
    for (const installed_record& record : *records) {
        if (leaving.contains(record.path)) continue;
        const result<std::vector<std::string>> files = installed_file_list(limits.tree, record.path, record.sha256);
        if (!files) continue;
        for (const std::string& line : *files) kept.insert(limits.tree, line);
    }
    return kept;
}

// The files the batch would remove but that a staying archive lists too,
// each with the staying archive that put it there last as far as the
// records tell (the last of them in record order), and its name for it. The
// staying lists are read again, only when there are such files.
std::vector<staying_owner> staying_owners(boundaries& limits, const installed_list* records,
                                          const std::vector<turn>& turns, const same_file_set& kept) {
    std::vector<fs::path> shared;
    std::unordered_set<std::string_view> leaving;
    for (const turn& t : turns) {
        leaving.insert(t.archive);
        if (!t.list) continue;
        for (const std::string& line : t.list->files) {
            if (const std::optional<fs::path> file = limits.removable(line); file && kept.contains(*file))
                shared.push_back(*file);
        }
    }
    if (shared.empty() || !records) return {};
    const name_matching matching = native_name_matching;
    std::unordered_multimap<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < shared.size(); ++i) by_name.emplace(name_key(path_text(shared[i].filename()), matching), i);
    std::vector<std::optional<staying_owner>> owners(shared.size());
    for (const installed_record& record : *records) {
        if (leaving.contains(record.path)) continue;
        const result<std::vector<std::string>> files = installed_file_list(limits.tree, record.path, record.sha256);
        if (!files) continue;
        for (const std::string& line : *files) {
            const fs::path file = normal_dir(limits.tree / line_path(line));
            const std::string name = name_key(path_text(file.filename()), matching);
            const auto matches = [&](std::size_t i) {
                if (same_file(file, shared[i], matching)) owners[i] = staying_owner{shared[i], record.path, record.sha256, line};
            };
            if (matching == name_matching::windows && name.find('~') != std::string::npos) {
                for (std::size_t i = 0; i < shared.size(); ++i) matches(i);
                continue;
            }
            const auto [first, last] = by_name.equal_range(name);
            for (auto at = first; at != last; ++at) matches(at->second);
        }
    }
    std::vector<staying_owner> found;
    for (std::optional<staying_owner>& owner : owners) {
        if (owner) found.push_back(std::move(*owner));
    }
    return found;
}

// For each turn, which of its lines name a file that a later turn lists
// too: that archive is still recorded until its own turn, so the file stays
// until then. Keys are taken before anything is removed, while every name of
// a file still finds it; only lines whose last name recurs are looked up.
std::vector<std::vector<bool>> listed_later(boundaries& limits, const std::vector<turn>& turns) {
    const name_matching matching = native_name_matching;
    const auto last_name = [&](const fs::path& file) { return name_key(path_text(file.filename()), matching); };
    // A name that may be an 8.3 alias can be any file: always looked up.
    const auto may_be_alias = [&](const std::string& name) {
        return matching == name_matching::windows && name.find('~') != std::string::npos;
    };
    std::unordered_map<std::string, std::size_t> turns_naming;  // last name -> turns listing it
    std::vector<std::vector<std::optional<fs::path>>> files(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (!turns[i].list) continue;
        std::unordered_set<std::string> mine;
        for (const std::string& line : turns[i].list->files) {
            files[i].push_back(limits.removable(line));
            if (files[i].back()) mine.insert(last_name(*files[i].back()));
        }
        for (const std::string& name : mine) ++turns_naming[name];
    }
    const auto candidate = [&](const fs::path& file) {
        const std::string name = last_name(file);
        return turns_naming[name] > 1 || may_be_alias(name);
    };
    std::unordered_map<file_key, std::size_t, file_key_hash> last_turn;
    std::vector<std::vector<std::optional<file_key>>> keys(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        for (const std::optional<fs::path>& file : files[i]) {
            keys[i].emplace_back();
            if (!file || !candidate(*file)) continue;
            keys[i].back() = key_of(*file, matching);
            last_turn[*keys[i].back()] = i;
        }
    }
    std::vector<std::vector<bool>> later(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        for (const std::optional<file_key>& key : keys[i]) later[i].push_back(key && last_turn[*key] > i);
    }
    return later;
}

// Stops at a file another program holds even after its retries, when it
// could not be set aside either: the rest of the archive stays.
status remove_lines(boundaries& limits, const std::vector<std::string>& files, const same_file_set& kept,
                    const std::vector<bool>& later, const removed_bytes& removed) {
    for (std::size_t n = 0; n < files.size(); ++n) {
        const std::string& line = files[n];
        if (n < later.size() && later[n]) continue;
        const std::optional<fs::path> file = limits.removable(line);
        if (!file) {
            if (const std::optional<fs::path> gone = limits.in_missing_directory(line))
                prune_empty_parents(limits, *gone);
            continue;
        }
        if (kept.contains(*file)) continue;
        const std::uint64_t size = file_size_of(*file);
        // A missing path or a directory that is not empty is not an error.
        if (const std::error_code error = remove_path(*file); error && is_in_use(error)) {
            path_kind kind = path_kind::none;
            if (link_status(*file, kind) || kind != path_kind::directory)
                return fail("cannot remove " + path_text(*file) + ": another program is using it");
        }
        if (removed) removed(size);
        prune_empty_parents(limits, *file);
    }
    return {};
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

    boundaries limits(tree);
    const same_file_set kept = kept_by_others(limits, records, turns);
    const std::vector<std::vector<bool>> later = listed_later(limits, turns);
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
        const status gone = remove_lines(limits, t.list->files, kept, later[i], [&](std::uint64_t size) {
            mine += size;
            overall += size;
            progress.progressed(t.archive, mine, t.list->weight, overall);
        });
        if (!gone) {
            // Part of its files are gone: it is no longer installed as published.
            if (drop_records && records) erase_installed(*records, t.archive);
            outcome.error = gone.error();
            return outcome;
        }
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
    return listed_files(tree, std::string(archive), std::move(files).value());
}

archive_file_list listed_files(const fs::path& tree, std::string archive, std::vector<std::string> files) {
    archive_file_list list;
    list.archive = std::move(archive);
    list.files = std::move(files);
    boundaries limits(tree);
    list.weight = listed_size(limits, list.files);
    return list;
}

std::optional<fs::path> removable_path(const fs::path& tree, std::string_view line) {
    boundaries limits(tree);
    return limits.removable(line);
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

std::vector<staying_owner> shared_with_staying(const fs::path& tree, const std::vector<archive_file_list>& lists,
                                              const installed_list& records) {
    std::vector<turn> turns;
    for (const archive_file_list& list : lists) turns.push_back({list.archive, list.error.empty() ? &list : nullptr, {}});
    boundaries limits(tree);
    return staying_owners(limits, &records, turns, kept_by_others(limits, &records, turns));
}

uninstall_outcome uninstall_listed(const fs::path& tree, const std::vector<archive_file_list>& lists,
                                   installed_list* records, bool drop_records, progress_observer& progress,
                                   const removal_start& starting) {
    std::vector<turn> turns;
    turns.reserve(lists.size());
    for (const archive_file_list& list : lists) {
        turns.push_back({list.archive, list.error.empty() ? &list : nullptr, list.error});
    }
    return remove_in_turn(tree, turns, records, drop_records, progress, starting);
}

}  // namespace tessary::install
