// The tree lock on {tree}/.lock; the lock itself is the platform's (file_lock.hpp).
#include "tree/tree_lock.hpp"

#include <system_error>

#include "common/file_system.hpp"
#include "tree/file_lock.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

// Taking the lock goes in order: make the tree directory, see that a lock file exists, then lock
// it. The handle owns the result through this struct, so a null pointer means nothing is held.
struct tree_lock::impl {
    details::held_file_lock file;
};

tree_lock::tree_lock() noexcept = default;
// Defaulted here, not in the header, because unique_ptr can delete impl only where the type is
// complete.
tree_lock::~tree_lock() = default;
tree_lock::tree_lock(tree_lock&&) noexcept = default;
tree_lock& tree_lock::operator=(tree_lock&&) noexcept = default;

void tree_lock::release() noexcept { impl_.reset(); }

status acquire_tree_lock(tree_lock& slot, const std::filesystem::path& tree) {
    slot.release();

    if (const std::error_code ec = make_directories(tree))
        return fail("cannot create tree \"" + path_text(tree) + "\": " + ec.message());

    const std::filesystem::path lock_path = lock_file_path(tree);
    {
        // The file stays once made; what holds the lock is the open below.
        output_file touch;
        path_kind kind = path_kind::none;
        // A failed exclusive create is fine if a file or link already sits there; a directory at
        // that path, say, is an error.
        if (create_file(lock_path, creation::exclusive, touch) &&
            (link_status(lock_path, kind) || (kind != path_kind::file && kind != path_kind::link)))
            return fail("cannot create lock file \"" + path_text(lock_path) + "\"");
    }

    details::file_lock_attempt attempt = details::try_lock_file(lock_path);
    // Tested before the missing lock, so contention gets its own message.
    if (attempt.busy) return fail("another tessary-install is using " + path_text(tree));
    if (!attempt.lock) return fail("lock \"" + path_text(lock_path) + "\": " + attempt.error);
    slot.impl_ = std::make_unique<tree_lock::impl>(tree_lock::impl{std::move(attempt.lock)});
    return {};
}

}  // namespace tessary::install
