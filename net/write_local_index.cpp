#include "net/write_local_index.hpp"

#include <fstream>
#include <system_error>

#include "tree/layout.hpp"

namespace tessary::install {
namespace {

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    bool written = false;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        written = !out.fail();
    }
    if (!written) remove_quietly(path);
    return written;
}

// Renames over an existing file; where the platform refuses to replace, the
// old file is removed first and the rename tried once more.
bool move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error) return true;
    std::error_code exists_error;
    if (!std::filesystem::exists(to, exists_error)) return false;
    remove_quietly(to);
    std::filesystem::rename(from, to, error);
    return !error;
}

}  // namespace

std::filesystem::path temporary_index_path(const std::filesystem::path& file) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    return temporary;
}

bool write_local_index(const std::filesystem::path& tree, std::string_view archive, std::string_view signature) {
    std::error_code error;
    std::filesystem::create_directories(tree, error);
    if (error) return false;

    const std::filesystem::path archive_path = index_archive_path(tree);
    const std::filesystem::path signature_path = index_signature_path(tree);
    const std::filesystem::path archive_temporary = temporary_index_path(archive_path);
    const std::filesystem::path signature_temporary = temporary_index_path(signature_path);

    if (!write_bytes(archive_temporary, archive)) return false;
    if (!write_bytes(signature_temporary, signature)) {
        remove_quietly(archive_temporary);
        return false;
    }
    if (!move_into_place(archive_temporary, archive_path)) {
        remove_quietly(archive_temporary);
        remove_quietly(signature_temporary);
        return false;
    }
    if (!move_into_place(signature_temporary, signature_path)) {
        remove_quietly(signature_temporary);
        return false;
    }
    return true;
}

}  // namespace tessary::install
