#include "net/write_local_index.hpp"

#include <limits>
#include <string>
#include <system_error>

#include "common/file_system.hpp"
#include "common/interrupted_run.hpp"
#include "common/staged_file.hpp"
#include "index/signed_index.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

bool stage(staged_file& file, std::string_view bytes) { return !file.open() && !file.write(bytes) && !file.close(); }

// Where the platform refuses to rename over an existing file, the old file
// is removed first and the rename tried once more.
bool move_into_place(staged_file& file) {
    if (!file.commit()) return true;
    if (file.committed()) return false;  // in place, but the directory did not flush
    path_kind kind = path_kind::none;
    if (target_status(file.destination(), kind) || kind == path_kind::none) return false;
    (void)remove_path(file.destination());
    return !file.commit();
}

bool is_regular(const std::filesystem::path& path) {
    path_kind kind = path_kind::none;
    return !target_status(path, kind) && kind == path_kind::file;
}

// A pair of files that verifies with the key; false for a missing or unreadable one.
bool verifies(const std::filesystem::path& archive_path, const std::filesystem::path& signature_path,
              const index_keys& keys) {
    std::string archive;
    std::string signature;
    constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    return is_regular(archive_path) && is_regular(signature_path) &&
           !read_whole_file(archive_path, unlimited, archive) &&
           !read_whole_file(signature_path, unlimited, signature) &&
           verify_index_signature(archive, signature, keys);
}

}  // namespace

bool finish_interrupted_index(const std::filesystem::path& tree, const index_keys& keys) {
    const std::filesystem::path archive_path = index_archive_path(tree);
    const std::filesystem::path signature_path = index_signature_path(tree);
    const std::filesystem::path signature_temporary = temporary_index_path(signature_path);
    // Only a pair whose archive is in place: everything kept beside the pair
    // was written before that rename. A run stopped before it left the old
    // pair (or none), which stands as it is.
    if (!is_regular(signature_temporary) || is_regular(temporary_index_path(archive_path)) ||
        verifies(archive_path, signature_path, keys) || !verifies(archive_path, signature_temporary, keys))
        return false;
    // A file this run did not create: nothing to remove if it is interrupted.
    staged_file signature_file(signature_path, signature_temporary, when_interrupted::keep);
    return move_into_place(signature_file);
}

bool write_local_index(const std::filesystem::path& tree, std::string_view archive, std::string_view signature,
                       const std::function<bool()>& before_renames) {
    if (make_directories(tree)) return false;

    const std::filesystem::path archive_path = index_archive_path(tree);
    const std::filesystem::path signature_path = index_signature_path(tree);
    // Both are written before either is renamed; each removes its temporary
    // on the way out unless it was renamed into place.
    staged_file archive_file(archive_path, temporary_index_path(archive_path));
    staged_file signature_file(signature_path, temporary_index_path(signature_path));
    if (!stage(archive_file, archive) || !stage(signature_file, signature)) return false;
    // An interruption would remove the temporaries that what is kept from
    // here on relies on; a killed run leaves them for the next to finish.
    const interruption_hold hold;
    return (!before_renames || before_renames()) && move_into_place(archive_file) && move_into_place(signature_file);
}

}  // namespace tessary::install
