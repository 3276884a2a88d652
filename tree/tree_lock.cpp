// The tree lock on {tree}/.lock; the lock itself is the platform's (file_lock.hpp).
#include "tree/tree_lock.hpp"

#include <fstream>
#include <system_error>

#include "tree/file_lock.hpp"
#include "tree/layout.hpp"

namespace tessary::install {

struct tree_lock::impl {
    details::held_file_lock file;
};

tree_lock::tree_lock() noexcept = default;
tree_lock::~tree_lock() = default;
tree_lock::tree_lock(tree_lock&&) noexcept = default;
tree_lock& tree_lock::operator=(tree_lock&&) noexcept = default;

void tree_lock::release() noexcept { impl_.reset(); }

status acquire_tree_lock(tree_lock& slot, const std::filesystem::path& tree) {
    slot.release();

    std::error_code ec;
    std::filesystem::create_directories(tree, ec);
    if (ec) return fail("cannot create tree \"" + path_text(tree) + "\": " + ec.message());

    const std::filesystem::path lock_path = lock_file_path(tree);
    {
        std::ofstream touch(lock_path, std::ios::out | std::ios::app | std::ios::binary);
        if (!touch.is_open()) return fail("cannot create lock file \"" + path_text(lock_path) + "\"");
    }

    details::file_lock_attempt attempt = details::try_lock_file(lock_path);
    if (attempt.busy) return fail("another tessary-install is using " + path_text(tree));
    if (!attempt.lock) return fail("lock \"" + path_text(lock_path) + "\": " + attempt.error);
    slot.impl_ = std::make_unique<tree_lock::impl>(tree_lock::impl{std::move(attempt.lock)});
    return {};
}

}  // namespace tessary::install
