/*
 * Reads a named entry or the total unpacked size through an archive_reader that lives for a single
 * call. The order is fixed: give the reader its source with open_file or use_memory, then call
 * open_archive, and only then look up entries or sizes.
 */
#include "sevenz/archive_reader.hpp"

#include "sevenz/open_archive.hpp"

namespace tessary::install {
// Expects a reader whose archive is already open; the index from find_entry is good for that
// reader alone.
result<std::string> read_entry(archive_reader& reader, std::string_view entry) {
    const auto index = reader.find_entry(entry);
    if (!index) return fail("entry not found in archive: " + std::string(entry));
    std::string bytes;
    if (status extracted = reader.extract_entry(*index, bytes); !extracted) return fail(extracted.error());
    return bytes;
}

namespace {

result<std::string> read_named_entry(archive_reader& reader, std::string_view entry) {
    if (status opened = reader.open_archive(); !opened) return fail(opened.error());
    return read_entry(reader, entry);
}

}  // namespace

result<std::string> read_entry_from_file(const std::filesystem::path& archive, std::string_view entry) {
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return fail(opened.error());
    return read_named_entry(reader, entry);
}

result<std::string> read_entry_from_memory(const void* data, std::size_t size, std::string_view entry,
                                           std::string_view name) {
    archive_reader reader;
    // No status comes back here, so the first failure reported is open_archive's, in
    // read_named_entry.
    reader.use_memory(data, size, name);
    return read_named_entry(reader, entry);
}

result<std::uint64_t> unpacked_size(const std::filesystem::path& archive) {
    archive_reader reader;
    if (status opened = reader.open_file(archive); !opened) return fail(opened.error());
    if (status opened = reader.open_archive(); !opened) return fail(opened.error());
    return reader.total_unpacked_size();
}

}  // namespace tessary::install
