#include "archive/extract.hpp"

#include <system_error>

#include "archive/block_memory.hpp"
#include "archive/entry_path.hpp"
#include "archive/open_archive.hpp"
#include "common/file_system.hpp"
#include "tree/layout.hpp"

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
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return opened;
    if (status opened = reader.open_archive(); !opened) return opened;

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

        size_t offset = 0;
        size_t size = 0;
        const SRes res = SzArEx_Extract(&reader.database(), reader.stream(), i, &cache.index, &cache.buffer,
                                        &cache.size, &offset, &size, block_allocator(), default_allocator());
        if (res != SZ_OK) return fail("SzArEx_Extract failed, code=" + std::to_string(res));

        const std::filesystem::path parent = target.parent_path();
        if (parent != last_parent) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
            last_parent = parent;
        }
        if (status written = write_bytes(cache.buffer + offset, size, target); !written) return written;
        done += size;
        if (progress) progress(done, total);
    }
    return {};
}

}  // namespace tessary::install
