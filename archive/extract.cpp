#include "archive/extract.hpp"

#include <memory>
#include <system_error>
#include <vector>

#include "archive/entry_path.hpp"
#include "sevenz/entry_source.hpp"
#include "sevenz/open_archive.hpp"
#include "archive/staged_block.hpp"
#include "common/file_system.hpp"
#include "tree/layout.hpp"
#include "tree/reserved_entry.hpp"

namespace tessary::install {
namespace {

enum class directories_made { yes, blocked, through_link };

// Makes every component of `relative` below `destination` a real directory,
// creating missing ones. An existing link (a junction or other reparse point
// on Windows) on the way would send writes out of the tree, so the caller
// refuses it; `link` is then the link's path.
directories_made make_real_directories(const std::filesystem::path& destination,
                                       const std::filesystem::path& relative, std::filesystem::path& link,
                                       std::vector<std::filesystem::path>* made = nullptr) {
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
        if (make_directory(dir)) return directories_made::blocked;
        if (made != nullptr) made->push_back(dir);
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
    const bool closed = !file.close_payload();
    if (!written || !closed) return fail("write failed: " + path_text(path));
    return {};
}

// Where an entry goes, or why it may not go anywhere.
struct entry_plan {
    std::filesystem::path relative;
    std::filesystem::path target;
};

result<entry_plan> plan_entry(archive_reader& reader, std::uint32_t index, const std::filesystem::path& destination,
                              bookkeeping_guard& bookkeeping) {
    const auto name = reader.entry_name(index);
    const std::string ascii = narrow_ascii_name(name);
    if (ascii.empty() && !name.empty()) return fail("unsupported non-ascii path in archive");
    auto relative = entry_relative_path(ascii);
    if (!relative) return fail(relative.error());
    if (bookkeeping.reserved(*relative)) return fail("refusing entry that names the tree's bookkeeping: " + ascii);
    // Written out, a link would be a file holding its target; made, it could
    // send later entries out of the tree.
    if (reader.is_link(index)) return fail("refusing symbolic link entry: " + ascii);
    return entry_plan{*relative, destination / *relative};
}

// Decodes block `folder` into temporaries for those of its file entries that
// can be written; the others' turns report why they cannot.
result<std::unique_ptr<staged_block>> stage_block(archive_reader& reader, std::uint32_t folder,
                                                  const std::filesystem::path& destination, entry_source& source,
                                                  bookkeeping_guard& bookkeeping, temporary_journal* journal) {
    const CSzArEx& db = reader.database();
    std::filesystem::path last_parent;
    // A block that fails leaves no directory made for it alone, as decoding
    // it whole before writing leaves none.
    std::vector<std::filesystem::path> made;
    struct unmade {
        std::vector<std::filesystem::path>& dirs;
        bool keep = false;
        ~unmade() {
            for (auto dir = dirs.rbegin(); !keep && dir != dirs.rend(); ++dir) {
                bool empty = false;
                if (!directory_is_empty(*dir, empty) && empty) (void)remove_path(*dir);
            }
        }
    } undo{made};
    // Its temporaries go before the directories they are in.
    auto staged = std::make_unique<staged_block>(db, folder, journal);
    for (UInt32 i = db.FolderToFile[folder]; i < db.FolderToFile[folder + 1]; ++i) {
        if (db.FileToFolder[i] != folder) continue;
        const result<entry_plan> plan = plan_entry(reader, i, destination, bookkeeping);
        if (!plan || is_top_level_meta(plan->relative)) continue;
        const std::filesystem::path parent = plan->target.parent_path();
        if (parent != last_parent) {
            std::filesystem::path link;
            if (make_real_directories(destination, plan->relative.parent_path(), link, &made) !=
                directories_made::yes)
                continue;
            last_parent = parent;
        }
        if (status kept = staged->keep(i, plan->target); !kept) return fail(kept.error());
    }
    if (status named = staged->name_temporaries(); !named) return fail(named.error());
    const status decoded =
        source.stream_block(reader, folder, [&](std::span<const Byte> piece) { return staged->write(piece); },
                            [&](std::span<const Byte> piece) { staged->checksum(piece); });
    if (!decoded) return fail(decoded.error());
    if (status checked = staged->check(); !checked) return fail(checked.error());
    undo.keep = true;
    return staged;
}

}  // namespace

status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress) {
    decoding_source in_place;
    return extract_archive(archive, destination, progress, in_place);
}

status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       const unpack_progress& progress, entry_source& source, temporary_journal* journal) {
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return opened;
    if (status opened = reader.open_archive(); !opened) return opened;
    return extract_archive(reader, destination, progress, source, journal);
}

status extract_archive(archive_reader& reader, const std::filesystem::path& destination,
                       const unpack_progress& progress, entry_source& source, temporary_journal* journal) {
    // Whatever the source runs on the reader ends with this, on every path.
    struct done {
        entry_source& source;
        archive_reader& reader;
        ~done() { source.done_with(reader); }
    } finished{source, reader};

    // The destination itself may be reached through a link; only what lies
    // below it is checked.
    (void)make_directories(destination);  // a failure shows when the first file is written
    bookkeeping_guard bookkeeping(destination);

    const std::uint64_t total = reader.total_unpacked_size();
    std::uint64_t done = 0;
    // Entries of a package mostly share their directory; skip re-creating it.
    std::filesystem::path last_parent;
    // The streamed block whose entries are being moved into place.
    std::unique_ptr<staged_block> staged;

    for (std::uint32_t i = 0; i < reader.entry_count(); ++i) {
        const result<entry_plan> plan = plan_entry(reader, i, destination, bookkeeping);
        if (!plan) return fail(plan.error());
        const std::filesystem::path& relative = plan->relative;
        const std::filesystem::path& target = plan->target;

        std::filesystem::path link;
        if (reader.is_directory(i)) {
            // A directory that cannot be made shows when a file is written into it.
            if (make_real_directories(destination, relative, link) == directories_made::through_link)
                return refuse_link(link);
            continue;
        }
        if (is_top_level_meta(relative)) {
            done += reader.entry_size(i);
            if (progress) progress(done, total);
            continue;
        }

        const UInt32 folder = reader.database().FileToFolder[i];
        const bool streamed = folder != 0xFFFFFFFF && source.streams(reader, folder);
        if (streamed && (!staged || staged->folder() != folder)) {
            staged.reset();
            auto made = stage_block(reader, folder, destination, source, bookkeeping, journal);
            if (!made) return fail(made.error());
            staged = std::move(*made);
        }
        std::span<const Byte> bytes;
        if (!streamed) {
            const result<std::span<const Byte>> held = source.entry_bytes(reader, i);
            if (!held) return fail(held.error());
            bytes = *held;
        }

        const std::filesystem::path parent = target.parent_path();
        if (parent != last_parent) {
            const directories_made made = make_real_directories(destination, relative.parent_path(), link);
            if (made == directories_made::through_link) return refuse_link(link);
            if (made == directories_made::blocked) return fail("cannot create output file: " + path_text(target));
            last_parent = parent;
        }
        if (streamed) {
            if (status moved = staged->commit(i, target); !moved) return moved;
            done += reader.entry_size(i);
        } else {
            if (status written = write_bytes(bytes.data(), bytes.size(), target); !written) return written;
            done += bytes.size();
        }
        if (progress) progress(done, total);
    }
    return {};
}

}  // namespace tessary::install
