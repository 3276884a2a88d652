#include "archive/extract.hpp"

#include <system_error>

#include "archive/entry_path.hpp"
#include "archive/entry_source.hpp"
#include "archive/open_archive.hpp"
#include "common/file_system.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

status write_bytes(const void* bytes, std::size_t size, const std::filesystem::path& path) {
    output_file file;
    if (create_file(path, creation::truncate, file)) return fail("cannot create output file: " + path_text(path));
    const bool written = !file.write(bytes, size);
    const bool closed = !file.close();
    if (!written || !closed) return fail("write failed: " + path_text(path));
    return {};
}

}  // namespace

status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress) {
    decoding_source in_place;
    return extract_archive(archive, destination, progress, in_place);
}

status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress, entry_source& source) {
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return opened;
    if (status opened = reader.open_archive(); !opened) return opened;

    const std::uint64_t total = reader.total_unpacked_size();
    std::uint64_t done = 0;
    // Entries of a package mostly share their directory; skip re-creating it.
    std::filesystem::path last_parent;

    for (std::uint32_t i = 0; i < reader.entry_count(); ++i) {
        const auto name = reader.entry_name(i);
        const std::string ascii = narrow_ascii_name(name);
        if (ascii.empty() && !name.empty()) return fail("unsupported non-ascii path in archive");
        auto relative = entry_relative_path(ascii);
        if (!relative) return fail(relative.error());
        const std::filesystem::path target = destination / *relative;

        if (reader.is_directory(i)) {
            std::error_code ignored;
            std::filesystem::create_directories(target, ignored);
            continue;
        }
        if (is_top_level_meta(*relative)) {
            done += reader.entry_size(i);
            if (progress) progress(done, total);
            continue;
        }

        const result<std::span<const Byte>> bytes = source.entry_bytes(reader, i);
        if (!bytes) return fail(bytes.error());

        const std::filesystem::path parent = target.parent_path();
        if (parent != last_parent) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
            last_parent = parent;
        }
        if (status written = write_bytes(bytes->data(), bytes->size(), target); !written) return written;
        done += bytes->size();
        if (progress) progress(done, total);
    }
    return {};
}

}  // namespace tessary::install
