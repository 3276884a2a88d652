#include "archive/extract.hpp"

#include <system_error>

#include "archive/block_memory.hpp"
#include "archive/entry_path.hpp"
#include "archive/open_archive.hpp"
#include "common/file_system.hpp"
#include "tree/layout.hpp"
#include "tree/reserved_entry.hpp"

namespace tessary::install {
namespace {

// The decoded solid block shared by consecutive entries of one run.
struct block_cache {
    UInt32 index = 0xFFFFFFFF;
    Byte* buffer = nullptr;
    size_t size = 0;

    block_cache() = default;
    block_cache(const block_cache&) = delete;
    block_cache& operator=(const block_cache&) = delete;
    ~block_cache() { ISzAlloc_Free(block_allocator(), buffer); }
};

enum class directories_made { yes, blocked, through_link };

// Makes every component of `relative` below `destination` a real directory,
// creating missing ones. An existing link (a junction or other reparse point
// on Windows) on the way would send writes out of the tree, so the caller
// refuses it; `link` is then the link's path.
directories_made make_real_directories(const std::filesystem::path& destination,
                                       const std::filesystem::path& relative, std::filesystem::path& link) {
    std::filesystem::path dir = destination;
    for (const std::filesystem::path& part : relative) {
        dir /= part;
        path_kind kind = path_kind::none;
        if (link_status(dir, kind)) return directories_made::blocked;
        if (kind == path_kind::directory) continue;
        if (kind == path_kind::link) {
            link = dir;
            return directories_made::through_link;
        }
        if (kind != path_kind::none) return directories_made::blocked;
        std::error_code ec;
        if (!std::filesystem::create_directory(dir, ec) && ec) return directories_made::blocked;
    }
    return directories_made::yes;
}

status refuse_link(const std::filesystem::path& link) {
    return fail("refusing to unpack through a link in the tree: " + path_text(link));
}

// Whatever sits at the leaf (a link above all) is replaced, never written
// through, so the file is created afresh.
status write_bytes(const void* bytes, std::size_t size, const std::filesystem::path& path) {
    path_kind kind = path_kind::none;
    if (link_status(path, kind) || (kind != path_kind::none && kind != path_kind::directory && remove_path(path)))
        return fail("cannot create output file: " + path_text(path));
    output_file file;
    if (create_file(path, creation::exclusive, file)) return fail("cannot create output file: " + path_text(path));
    const bool written = !file.write(bytes, size);
    const bool closed = !file.close();
    if (!written || !closed) return fail("write failed: " + path_text(path));
    return {};
}

}  // namespace

status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress) {
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return opened;
    if (status opened = reader.open_archive(); !opened) return opened;

    // The destination itself may be reached through a link; only what lies
    // below it is checked.
    std::error_code ignored;
    std::filesystem::create_directories(destination, ignored);

    const std::uint64_t total = reader.total_unpacked_size();
    std::uint64_t done = 0;
    block_cache cache;
    // Entries of a package mostly share their directory; skip re-creating it.
    std::filesystem::path last_parent;

    for (std::uint32_t i = 0; i < reader.entry_count(); ++i) {
        const auto name = reader.entry_name(i);
        const std::string ascii = narrow_ascii_name(name);
        if (ascii.empty() && !name.empty()) return fail("unsupported non-ascii path in archive");
        auto relative = entry_relative_path(ascii);
        if (!relative) return fail(relative.error());
        if (is_reserved_entry(*relative)) return fail("refusing entry that names the tree's bookkeeping: " + ascii);
        const std::filesystem::path target = destination / *relative;

        std::filesystem::path link;
        if (reader.is_directory(i)) {
            // A directory that cannot be made shows when a file is written into it.
            if (make_real_directories(destination, *relative, link) == directories_made::through_link)
                return refuse_link(link);
            continue;
        }
        if (is_top_level_meta(*relative)) {
            done += reader.entry_size(i);
            if (progress) progress(done, total);
            continue;
        }

        size_t offset = 0;
        size_t size = 0;
        const SRes res = SzArEx_Extract(&reader.database(), reader.stream(), i, &cache.index, &cache.buffer,
                                        &cache.size, &offset, &size, block_allocator(), default_allocator());
        if (res != SZ_OK) return fail("SzArEx_Extract failed, code=" + std::to_string(res));

        const std::filesystem::path parent = target.parent_path();
        if (parent != last_parent) {
            const directories_made made = make_real_directories(destination, relative->parent_path(), link);
            if (made == directories_made::through_link) return refuse_link(link);
            if (made == directories_made::blocked) return fail("cannot create output file: " + path_text(target));
            last_parent = parent;
        }
        if (status written = write_bytes(cache.buffer + offset, size, target); !written) return written;
        done += size;
        if (progress) progress(done, total);
    }
    return {};
}

}  // namespace tessary::install
