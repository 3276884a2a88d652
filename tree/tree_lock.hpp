#pragma once
// The per-tree lock: a whole-file exclusive lock on {tree}/.lock held by the
// engine from construction to destruction, so only one installer process works
// on a variant tree at a time.
#include <filesystem>
#include <memory>

#include "common/result.hpp"

namespace tessary::install {

// Exclusively owned handle of a held lock (the platform's whole-file lock on
// the lock file, file_lock.hpp), possibly empty. Destroying or releasing it closes
// the file, which drops the lock.
class tree_lock {
public:
    tree_lock() noexcept;
    ~tree_lock();
    tree_lock(tree_lock&&) noexcept;
    tree_lock& operator=(tree_lock&&) noexcept;
    tree_lock(const tree_lock&) = delete;
    tree_lock& operator=(const tree_lock&) = delete;

    bool held() const noexcept { return impl_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }
    void release() noexcept;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    friend status acquire_tree_lock(tree_lock& slot, const std::filesystem::path& tree);
};

// Releases what the slot holds, creates the tree directory and the empty lock
// file when missing, and takes the lock without waiting. On failure the slot is
// left empty and the status carries one of:
//   "cannot create tree \"TREE\": SYSTEM MESSAGE"
//   "cannot create lock file \"LOCK\""
//   "another tessary-install is using TREE"
//   "lock \"LOCK\": LIBRARY MESSAGE"
status acquire_tree_lock(tree_lock& slot, const std::filesystem::path& tree);

}  // namespace tessary::install
