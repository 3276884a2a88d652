/*
 * Works out from a recorded run which bytes and names had become durable, then edits the stopped
 * tree into what a power loss would leave. Both entry points replay the same log from its start.
 * The first cuts files by inode; the second walks the calls backwards and undoes changes of names.
 * The cut has to come first, because files put back by the second have inodes the log does not
 * know.
 */
#include "tests/sweep/power_loss.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "tests/support/scratch_dir.hpp"

namespace tessary::install::sweep {
namespace {

namespace fs = std::filesystem;

// What the replay knows of one inode. The durable size counts only while the file is dirty; a
// clean file is durable at whatever size a call recorded.
struct file_bytes {
    std::uint64_t durable = 0;
    bool dirty = false;
};

// The log replayed: which files hold bytes no flush covered, and for each
// call that took a file away, how much of it was durable then.
struct replay {
    std::unordered_map<std::uint64_t, file_bytes> files;
    std::map<std::uint64_t, std::uint64_t> taken_durable;  // seq -> durable size of what it removed or replaced

    // The state in each logged call is the one before that call, so a flush finds in c.at the size
    // it makes durable.
    explicit replay(const call_log& log) {
        std::size_t volume = 0;
        for (const logged_call& c : log.calls) {
            const auto durable_of = [&](const path_state& s) {
                const auto found = files.find(s.inode);
                return found != files.end() && found->second.dirty ? found->second.durable : s.size;
            };
            // Emptying a file keeps its inode but leaves none of its bytes durable. A creation
            // where nothing was has no inode to note yet; the first write brings it.
            if (c.operation == "create" && c.truncate && c.at.kind == 'f') {
                files[c.at.inode] = {0, true};
            } else if (c.operation == "open" && c.at.kind == 'f') {
                // try_emplace leaves a known file alone: one reopened while dirty must not have
                // its unflushed bytes taken for durable. A 9-byte file from before the run enters
                // as 9 and clean, so later writes are cut back to 9.
                files.try_emplace(c.at.inode, file_bytes{c.at.size, false});
            } else if (c.operation == "write" && c.at.kind == 'f') {
                // First seen here: created by this run, so nothing of it was durable.
                files.try_emplace(c.at.inode, file_bytes{0, false}).first->second.dirty = true;
            } else if (c.operation == "flush" && c.at.kind == 'f') {
                files[c.at.inode] = {c.at.size, false};
            } else if (c.operation == "flush_volume") {
                // The cursor only moves forward, which relies on the entries being in rising order
                // of after_seq. Entries of earlier calls are stepped over, those of this call
                // applied.
                for (; volume < log.volume_flushed.size() && log.volume_flushed[volume].after_seq <= c.seq; ++volume) {
                    if (log.volume_flushed[volume].after_seq == c.seq)
                        files[log.volume_flushed[volume].inode] = {log.volume_flushed[volume].size, false};
                }
            } else if (c.operation == "remove" && c.at.kind == 'f') {
                // The durable size is noted before the entry goes. The entry must go because the
                // file system may give the same inode to a later file.
                taken_durable[c.seq] = durable_of(c.at);
                files.erase(c.at.inode);
            } else if (c.operation == "rename" && c.at_destination.kind == 'f') {
                // A rename takes away the file at its destination; the file that moves keeps its
                // inode and so its entry.
                taken_durable[c.seq] = durable_of(c.at_destination);
                files.erase(c.at_destination.inode);
            }
        }
    }
};

// With the tree at /t/tree, /t/tree/x gives "x" and is inside, while /t/other gives "../other" and
// is not. The tree's own path gives "." and counts as inside.
bool inside(const fs::path& path, const fs::path& tree) {
    const fs::path relative = path.lexically_normal().lexically_relative(tree.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<path_state> state_now(const fs::path& path) {
    struct stat info {};
    // lstat looks at a link itself, not at its target. Any failure counts as nothing there.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    path_state s;
    s.kind = S_ISREG(info.st_mode) ? 'f' : S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : 'o';
    s.inode = static_cast<std::uint64_t>(info.st_ino);
    s.size = static_cast<std::uint64_t>(info.st_size);
    return s;
}

// A copy of what a call took away, cut to its durable bytes.
void restore(const fs::path& saved, const fs::path& to, std::uint64_t size) {
    fs::copy_file(saved, to);
    // The smaller size is taken so that resizing never pads the copy with zeros.
    fs::resize_file(to, std::min<std::uint64_t>(size, fs::file_size(to)));
}

// The directory whose flush makes a change of names durable: where the new
// name is, or the old one went from.
fs::path changed_directory(const logged_call& c) {
    return (c.operation == "rename" ? c.destination : c.path).parent_path().lexically_normal();
}

// Kind 'n' means that nothing was at the path. Creating over an existing file changes its bytes
// but no name, and removing or renaming what is not there changes nothing.
bool changes_names(const logged_call& c) {
    if (c.operation == "create" || c.operation == "make_directory") return c.at.kind == 'n';
    if (c.operation == "remove") return c.at.kind != 'n';
    return c.operation == "rename" && c.at.kind != 'n';
}

}  // namespace

void lose_unflushed_bytes(const call_log& log, const fs::path& tree) {
    const replay replayed(log);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::optional<path_state> now = state_now(it->path());
        if (!now || now->kind != 'f') continue;
        const auto found = replayed.files.find(now->inode);
        // A file unknown to the replay, or clean in it, keeps all its bytes.
        if (found == replayed.files.end() || !found->second.dirty) continue;
        if (found->second.durable < now->size) fs::resize_file(it->path(), found->second.durable);
    }
}

// Makes two passes backwards: the first marks the changes of names that a later flush covered, the
// second undoes the others. For "create d/x, flush d, create d/y", x stays and y is undone.
void undo_unflushed_names(const call_log& log, const fs::path& tree, const fs::path& saved) {
    const replay replayed(log);
    std::vector<bool> durable(log.calls.size(), false);
    // Walking back, the flushes seen so far are the ones after each call.
    std::vector<fs::path> flushed_later;
    bool volume_later = false;
    for (std::size_t i = log.calls.size(); i-- > 0;) {
        const logged_call& c = log.calls[i];
        if (c.operation == "flush_volume") volume_later = true;
        if (c.operation == "flush" && c.at.kind == 'd') flushed_later.push_back(c.path.lexically_normal());
        if (!changes_names(c)) continue;
        const fs::path directory = changed_directory(c);
        durable[i] = volume_later;
        for (const fs::path& d : flushed_later) durable[i] = durable[i] || d == directory;
    }
    // The file a creation made, known from the next call on its name.
    const auto created_inode = [&](std::size_t i) -> std::optional<std::uint64_t> {
        for (std::size_t j = i + 1; j < log.calls.size(); ++j) {
            if (log.calls[j].path == log.calls[i].path && log.calls[j].at.kind == 'f') return log.calls[j].at.inode;
        }
        return std::nullopt;
    };
    // Files this pass put back, under new identities; a creation undone
    // before them takes them away too.
    std::set<fs::path> restored;
    const auto put_back = [&](const logged_call& c, const fs::path& to) {
        // The callers come here only for a call that took a regular file away, and for those the
        // replay has noted a size under the call's number.
        restore(saved / c.saved, to, replayed.taken_durable.at(c.seq));
        restored.insert(to);
    };
    // Latest first, so each undo meets the names much as its call left them. Durable changes stay
    // in place, though, so every branch looks at the tree before it acts.
    for (std::size_t i = log.calls.size(); i-- > 0;) {
        const logged_call& c = log.calls[i];
        if (durable[i] || !changes_names(c) || !inside(c.path, tree)) continue;
        const std::optional<path_state> at = state_now(c.path);
        std::error_code error;
        if (c.operation == "create") {
            const std::optional<std::uint64_t> made = created_inode(i);
            // A file with another identity came to this name through a change that stays, so it is
            // left. Where no later call tells the identity, the file found is taken for the
            // created one.
            if (at && at->kind == 'f' && (!made || *made == at->inode || restored.contains(c.path)))
                fs::remove(c.path, error);
        } else if (c.operation == "make_directory") {
            // A directory that still holds something durable must stay, so only an empty one is
            // removed.
            if (at && at->kind == 'd' && fs::is_empty(c.path, error)) fs::remove(c.path, error);
        } else if (c.operation == "rename") {
            const std::optional<path_state> moved = state_now(c.destination);
            // The move is undone only if the moved entry is still at the destination, its old name
            // is free and the old directory exists.
            if (!moved || moved->inode != c.at.inode || at || !fs::is_directory(c.path.parent_path())) continue;
            fs::rename(c.destination, c.path, error);
            if (!error && c.at_destination.kind == 'f' && !c.saved.empty())
                put_back(c, c.destination);
        } else if (c.operation == "remove") {
            // The name may be in use again, or its directory gone. A removed directory comes back
            // before its former content, since its removal was logged later.
            if (at || !fs::is_directory(c.path.parent_path())) continue;
            if (c.at.kind == 'd') {
                fs::create_directory(c.path, error);
            } else if (c.at.kind == 'f' && !c.saved.empty()) {
                put_back(c, c.path);
            } else if (c.at.kind == 'l' && !c.saved.empty()) {
                // The saved copy of a link holds the target's path as its content.
                const std::string target = testing::read_bytes(saved / c.saved);
                fs::create_symlink(target, c.path, error);
            }
        }
    }
}

}  // namespace tessary::install::sweep
