#include "net/write_local_index.hpp"

#include <system_error>

#include "common/file_system.hpp"
#include "common/staged_file.hpp"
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

}  // namespace

bool write_local_index(const std::filesystem::path& tree, std::string_view archive, std::string_view signature) {
    if (make_directories(tree)) return false;

    const std::filesystem::path archive_path = index_archive_path(tree);
    const std::filesystem::path signature_path = index_signature_path(tree);
    // Both are written before either is renamed; each removes its temporary
    // on the way out unless it was renamed into place.
    staged_file archive_file(archive_path, temporary_index_path(archive_path));
    staged_file signature_file(signature_path, temporary_index_path(signature_path));
    return stage(archive_file, archive) && stage(signature_file, signature) && move_into_place(archive_file) &&
           move_into_place(signature_file);
}

}  // namespace tessary::install
