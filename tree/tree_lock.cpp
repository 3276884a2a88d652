// The tree lock on {tree}/.lock with boost::interprocess::file_lock.
#include "tree/tree_lock.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <fstream>
#include <system_error>

#include "tree/layout.hpp"

namespace tessary::install {

struct tree_lock::impl {
    boost::interprocess::file_lock file;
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

    try {
        auto held = std::make_unique<tree_lock::impl>();
        held->file = boost::interprocess::file_lock(lock_path.c_str());
        if (!held->file.try_lock()) return fail("another tessary-install is using " + path_text(tree));
        slot.impl_ = std::move(held);
    } catch (const boost::interprocess::interprocess_exception& e) {
        return fail("lock \"" + path_text(lock_path) + "\": " + e.what());
    }
    return {};
}

}  // namespace tessary::install
