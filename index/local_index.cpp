#include "index/local_index.hpp"

#include <exception>
#include <limits>

#include "common/file_system.hpp"
#include "index/signed_index.hpp"
#include "index/tree_trust.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// A status that cannot be obtained counts as no regular file, so the loader treats such a path as
// absent.
bool is_regular(const std::filesystem::path& path) {
    path_kind kind = path_kind::none;
    return !target_status(path, kind) && kind == path_kind::file;
}

}  // namespace

bool read_whole_file(const std::filesystem::path& path, std::string& bytes, std::string& message) {
    const auto unreadable = [&] {
        message = "cannot read " + path_text(path);
        return false;
    };
    // No ceiling here: a downloaded index had one before it was kept.
    try {
        // The overload called here returns a true value on failure, the reverse of this function's
        // own result.
        if (read_whole_file(path, std::numeric_limits<std::uint64_t>::max(), bytes)) return unreadable();
    } catch (const std::exception&) {
        // An exception, for instance when memory runs out, ends in the same message as a failed
        // read.
        return unreadable();
    }
    return true;
}

local_index_result load_local_index(const std::filesystem::path& tree) {
    const std::filesystem::path archive_path = index_archive_path(tree);
    const std::filesystem::path signature_path = index_signature_path(tree);
    const bool have_archive = is_regular(archive_path);
    const bool have_signature = is_regular(signature_path);

    local_index_result out;
    if (!have_archive && !have_signature) return out;
    // A file of the pair missing while its temporary lies beside it: an update
    // died before the pair was whole, and whatever could be finished was. What
    // is left is no copy at all, not a tampered one.
    if ((!have_signature && is_regular(temporary_index_path(signature_path))) ||
        (!have_archive && is_regular(temporary_index_path(archive_path))))
        return out;
    if (!have_signature) {
        out.error = "index signature missing: " + path_text(signature_path);
        return out;
    }
    if (!have_archive) {
        out.error = "index archive missing: " + path_text(archive_path);
        return out;
    }

    std::string archive;
    std::string signature;
    if (!read_whole_file(archive_path, archive, out.error) || !read_whole_file(signature_path, signature, out.error))
        return out;

    auto opened = open_signed_index(archive, signature, read_local_index_keys(tree));
    if (!opened) {
        out.error = opened.error();
        // A temporary left beside the pair means an update stopped between
        // its two renames: the pair is mismatched, not tampered with.
        if (is_regular(temporary_index_path(archive_path)) || is_regular(temporary_index_path(signature_path))) {
            out.error = "local index " + path_text(archive_path) +
                        " is incomplete after an interrupted update; run 'tessary-install update'";
        }
        return out;
    }
    out.index.emplace(std::move(*opened));
    return out;
}

// The result points into `index`, so it is valid only while that index lives and its archives stay
// unchanged.
const repository_entry* find_archive_by_path(const repository_index& index, std::string_view path) {
    for (const repository_entry& entry : index.archives)
        if (entry.path.str() == path) return &entry;
    return nullptr;
}

}  // namespace tessary::install
