/*
 * Opens a 7z archive from a file or a byte range and extracts entries from it with the 7-Zip
 * decoder. An input is chosen first, with open_file or use_memory; open_archive then puts the
 * look-ahead buffer over it, reads the database through the counting allocator and checks it
 * against the limits. Lookups and extraction work on that database. A block is decoded whole into
 * the caller's string, or, when it is over the caller's limit and block_stream supports it, piece
 * by piece. Both ways read through look_, whose realStream is either the input itself or the
 * watched input that reports progress.
 */
#include "sevenz/open_archive.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "7zCrc.h"
#include "sevenz/block_coders.hpp"
#include "sevenz/block_memory.hpp"
#include "sevenz/block_stream.hpp"
#include "common/file_system.hpp"
#include "common/path_text.hpp"

namespace tessary::install {

error_text decode_failure(SRes code) { return fail("SzArEx_Extract failed, code=" + std::to_string(code)); }

namespace {

// Raised just before the database is read, so an open that then fails counts too. Atomic because
// readers open on several threads.
std::atomic<std::size_t> opens{0};

memory_input* as_memory(ISeekInStreamPtr stream) {
    // vt is the first member of the standard-layout memory_input.
    return reinterpret_cast<memory_input*>(const_cast<ISeekInStream*>(stream));
}

SRes memory_read(ISeekInStreamPtr stream, void* buffer, size_t* size) {
    memory_input* in = as_memory(stream);
    // Cannot wrap: memory_seek refuses positions past size, and reads stop at it, so position
    // never exceeds size.
    const std::uint64_t left = in->size - in->position;
    const std::size_t count = *size < left ? *size : static_cast<std::size_t>(left);
    // An empty range may have a null base, which memcpy must not be given even for zero bytes. At
    // the end of the range the read succeeds with *size set to 0.
    if (count != 0) std::memcpy(buffer, in->base + in->position, count);
    in->position += count;
    *size = count;
    return SZ_OK;
}

SRes memory_seek(ISeekInStreamPtr stream, Int64* offset, ESzSeek origin) {
    memory_input* in = as_memory(stream);
    std::int64_t anchor = 0;
    switch (origin) {
        case SZ_SEEK_SET: anchor = 0; break;
        case SZ_SEEK_CUR: anchor = static_cast<std::int64_t>(in->position); break;
        case SZ_SEEK_END: anchor = static_cast<std::int64_t>(in->size); break;
        default: return SZ_ERROR_READ;
    }
    std::int64_t target = 0;
    // The offset comes from archive data, so the sum is checked for overflow before its range. In
    // a range of 100 bytes, SZ_SEEK_END with -20 lands on 80, and +1 is refused. Landing exactly
    // on size is allowed, and a refused seek leaves position as it was.
    if (__builtin_add_overflow(anchor, static_cast<std::int64_t>(*offset), &target)) return SZ_ERROR_READ;
    if (target < 0 || static_cast<std::uint64_t>(target) > in->size) return SZ_ERROR_READ;
    in->position = static_cast<std::uint64_t>(target);
    *offset = target;
    return SZ_OK;
}

watched_input* as_watched(ISeekInStreamPtr stream) {
    // vt is the first member of the standard-layout watched_input.
    return reinterpret_cast<watched_input*>(const_cast<ISeekInStream*>(stream));
}

SRes watched_read(ISeekInStreamPtr stream, void* buffer, size_t* size) {
    watched_input* in = as_watched(stream);
    const SRes res = ISeekInStream_Read(in->inner, buffer, size);
    if (res != SZ_OK) return res;
    // *size now holds what was really read, which may be less than was asked for.
    in->position += *size;
    if (in->watch == nullptr) return SZ_OK;
    // An exception must not unwind through the decoder's C frames: it fails
    // the read, and so the block, instead.
    try {
        return in->watch->read_to(in->position) ? SZ_OK : SZ_ERROR_READ;
    } catch (const std::bad_alloc&) {
        return SZ_ERROR_MEM;
    } catch (const std::exception&) {
        return SZ_ERROR_FAIL;
    }
}

SRes watched_seek(ISeekInStreamPtr stream, Int64* offset, ESzSeek origin) {
    watched_input* in = as_watched(stream);
    const SRes res = ISeekInStream_Seek(in->inner, offset, origin);
    // A successful seek leaves the new absolute position in *offset, whatever the origin was. The
    // watch is not told of seeks, only of the reads that follow.
    if (res == SZ_OK) in->position = static_cast<std::uint64_t>(*offset);
    return res;
}

// Adapter that lets the decoder allocate its block buffer inside a string, so
// a decoded block lands in the caller's result without a copy.
struct string_allocator {
    // Must stay the first member: string_alloc and string_free cast the pointer they get back to
    // the whole adapter.
    ISzAlloc vt;
    std::string* target;
};

// Serves one live buffer at a time, since a second allocation would resize the same string and
// could move or cut the first.
void* string_alloc(ISzAllocPtr self, size_t size) {
    std::string& out = *reinterpret_cast<const string_allocator*>(self)->target;
    try {
        out.resize(size);
    } catch (const std::exception&) {
        return nullptr;  // the decoder reports this as out of memory
    }
    return out.data();
}

void string_free(ISzAllocPtr self, void* address) {
    std::string& out = *reinterpret_cast<const string_allocator*>(self)->target;
    // Clears the string only when it is the buffer being freed, so freeing null does nothing.
    if (address != nullptr && address == out.data()) out.clear();
}

}  // namespace

// Large buffers come from mappings that go back to the system when freed,
// so what decoding held does not linger in the heap after it.
ISzAllocPtr default_allocator() { return block_allocator(); }

std::size_t archive_opens_so_far() { return opens; }

memory_input::memory_input() {
    vt.Read = memory_read;
    vt.Seek = memory_seek;
}

memory_input::memory_input(const void* data, std::uint64_t length) : memory_input() {
    base = static_cast<const unsigned char*>(data);
    size = length;
}

watched_input::watched_input() {
    vt.Read = watched_read;
    vt.Seek = watched_seek;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // 67108864 gives "64 MiB", while 1572864, one and a half mebibytes, stays "1572864 bytes".
    // Zero is a multiple too, but reads "0 bytes".
    if (bytes != 0 && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

archive_reader::archive_reader(const archive_limits& limits) : limits_(limits), header_memory_(limits.header) {
    File_Construct(&file_.file);
    // Empties the tables, so the destructor can free a database that was never opened.
    SzArEx_Init(&db_);
}

archive_reader::~archive_reader() {
    ISzAlloc_Free(default_allocator(), look_.buf);
    // The database must go back to header_memory_, the allocator open_archive gave the decoder for
    // it, not to the default one.
    SzArEx_Free(&db_, header_memory_.get());
    if (file_open_) File_Close(&file_.file);
}

status archive_reader::open_file(const std::filesystem::path& path) {
    if (file_open_) {
        File_Close(&file_.file);
        file_open_ = false;
    }
    FileInStream_CreateVTable(&file_);
#ifdef _WIN32
    const WRes opened = InFile_OpenW(&file_.file, system_path(path).c_str());
#else
    const WRes opened = InFile_Open(&file_.file, path.c_str());
#endif
    // Set before the result is checked, because the failure message uses it.
    name_ = path_text(path);
    if (opened != 0) return fail("cannot open archive: " + name_);
    file_open_ = true;
    input_ = &file_.vt;
    return {};
}

void archive_reader::use_memory(const void* data, std::uint64_t size, std::string_view name) {
    name_ = name.empty() ? std::string("archive in memory") : std::string(name);
    memory_.base = static_cast<const unsigned char*>(data);
    memory_.size = size;
    memory_.position = 0;
    input_ = &memory_.vt;
}

status archive_reader::open_archive() {
    // A small archive needs no more look-ahead than its own size: thousands
    // of them may be open at once.
    std::size_t look_size = look_ahead_size;
    Int64 here = 0;
    Int64 end = 0;
    if (ISeekInStream_Seek(input_, &here, SZ_SEEK_CUR) == SZ_OK && ISeekInStream_Seek(input_, &end, SZ_SEEK_END) == SZ_OK) {
        // With 10,000 bytes left the buffer takes 10,000; with 500 it takes the minimum of 4,096;
        // from 262,144 up it stays at look_ahead_size.
        if (end >= here && static_cast<std::uint64_t>(end - here) < look_size)
            look_size = std::max<std::size_t>(static_cast<std::size_t>(end - here), smallest_look_ahead);
        // Opening reads from where the input stands.
        if (ISeekInStream_Seek(input_, &here, SZ_SEEK_SET) != SZ_OK) look_size = look_ahead_size;
    }
    // A buffer from an earlier open is kept when it is large enough. bufSize is set to 0 when
    // allocation fails, so open_memory() does not count a buffer that is not there.
    if (look_.buf == nullptr || look_.bufSize < look_size) {
        ISzAlloc_Free(default_allocator(), look_.buf);
        look_.buf = static_cast<Byte*>(ISzAlloc_Alloc(default_allocator(), look_size));
        look_.bufSize = look_.buf == nullptr ? 0 : look_size;
        if (look_.buf == nullptr) return fail("out of memory");
    }
    LookToRead2_CreateVTable(&look_, False);
    look_.realStream = input_;
    // Forgets what the buffer holds, so bytes of an earlier input are not served as this one's.
    LookToRead2_INIT(&look_);
    // Once per process: readers open on several threads at a time.
    static const bool crc_ready = (CrcGenerateTable(), true);
    (void)crc_ready;
    // Cleared for each open, so that the refusal tested below belongs to this archive. Both
    // allocators given to SzArEx_Open are this one, which makes temporary header buffers count
    // towards the limit as well.
    header_memory_.refused = false;
    ++opens;
    const SRes res = SzArEx_Open(&db_, &look_.vt, header_memory_.get(), header_memory_.get());
    if (res != SZ_OK && header_memory_.refused)
        return fail("header of " + name_ + " exceeds the limit of " + size_text(limits_.header));
    if (res != SZ_OK) return fail("SzArEx_Open failed, code=" + std::to_string(res));
    return check_database();
}

status archive_reader::check_database() const {
    // Lookups by name would read a table that is not there; a package is
    // found by the names of its meta files, so it cannot do without.
    if (db_.NumFiles != 0 && db_.FileNameOffsets == nullptr) return fail("archive without entry names: " + name_);
    // Used only to detect overflow: two blocks of 2^63 bytes each would add up to 0.
    std::uint64_t total = 0;
    for (UInt32 block = 0; block < db_.db.NumFolders; ++block) {
        // Sizes that wrap would pass any budget as small.
        if (__builtin_add_overflow(total, SzAr_GetFolderUnpackSize(&db_.db, block), &total))
            return fail("invalid archive, its sizes overflow: " + name_);
        if (const auto method = unsupported_method(db_, block))
            return fail("unsupported compression method " + *method + " in " + name_);
        CSzFolder coders;
        if (read_block_coders(db_.db, block, coders) != SZ_OK) continue;  // decoding it says why
        const UInt64* sizes = db_.db.CoderUnpackSizes + db_.db.FoToCoderUnpackSizes[block];
        std::uint64_t block_total = 0;
        for (UInt32 i = 0; i < coders.NumCoders; ++i) {
            // A block can chain several coders, each with an output size of its own; their sum
            // must fit as well as the blocks' final sizes.
            if (__builtin_add_overflow(block_total, sizes[i], &block_total))
                return fail("invalid archive, its sizes overflow: " + name_);
            const std::uint64_t memory = coder_memory(db_, block, coders.Coders[i]);
            // A coder that needs exactly the limit is accepted.
            if (memory > limits_.dictionary) {
                return fail("dictionary of " + size_text(memory) + " in " + name_ + " exceeds the limit of " +
                            size_text(limits_.dictionary));
            }
        }
    }
    return {};
}

void archive_reader::watch_reads(read_watch* watch) {
    if (watch == nullptr) {
        look_.realStream = input_;
        return;
    }
    // The look-ahead buffer stays valid: the stream under it is the same file.
    watched_.inner = input_;
    watched_.watch = watch;
    // When only the watch changes, the counted position is still right. Otherwise reads went past
    // the wrapper, so the position is taken afresh from the input.
    if (look_.realStream != &watched_.vt) {
        Int64 here = 0;
        watched_.position = ISeekInStream_Seek(input_, &here, SZ_SEEK_CUR) == SZ_OK ? static_cast<std::uint64_t>(here) : 0;
        look_.realStream = &watched_.vt;
    }
}

std::span<const UInt16> archive_reader::entry_name(std::uint32_t index) {
    // With no destination this only returns the length in UTF-16 units, so the buffer can grow
    // before the name is copied.
    const std::size_t units = SzArEx_GetFileNameUtf16(&db_, index, nullptr);
    if (name_buffer_.size() < units) name_buffer_.resize(units);
    SzArEx_GetFileNameUtf16(&db_, index, name_buffer_.data());
    // Drop the terminator the decoder counts in.
    return {name_buffer_.data(), units == 0 ? 0 : units - 1};
}

// A linear scan in archive order, so of duplicate names the first wins.
std::optional<std::uint32_t> archive_reader::find_entry(std::string_view name) const {
    for (std::uint32_t i = 0; i < db_.NumFiles; ++i) {
        if (SzArEx_IsDir(&db_, i)) continue;
        const std::size_t offset = db_.FileNameOffsets[i];
        const std::size_t units = db_.FileNameOffsets[i + 1] - offset;  // with terminator
        // Comparing lengths first skips most names cheaply: "a.txt" has 5 bytes and needs 6 units
        // with its terminator.
        if (units != name.size() + 1) continue;
        // Offsets count UTF-16 units, hence the doubling. Units are put together from their bytes
        // below, which works on either byte order and needs no alignment.
        const Byte* utf16le = db_.FileNames + offset * 2;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            const unsigned unit = utf16le[2 * k] | (unsigned{utf16le[2 * k + 1]} << 8);
            same = unit == static_cast<unsigned char>(name[k]);
        }
        if (same) return i;
    }
    return std::nullopt;
}

status archive_reader::extract_entry(std::uint32_t index, std::string& out, std::uint64_t whole_block_limit) {
    out.clear();
    const UInt32 folder = db_.FileToFolder[index];
    // 0xFFFFFFFF marks an entry without a block, such as an empty file; it must not be used as a
    // block index, and SzArEx_Extract handles it below.
    if (folder != 0xFFFFFFFF && SzAr_GetFolderUnpackSize(&db_.db, folder) > whole_block_limit &&
        block_stream::supports(db_, folder))
        return stream_entry(index, out);
    string_allocator bound{{string_alloc, string_free}, &out};
    // No block number and no buffer tell the decoder that nothing is cached, so it decodes the
    // block afresh.
    UInt32 block = 0xFFFFFFFF;
    Byte* buffer = nullptr;
    size_t buffer_size = 0;
    size_t offset = 0;
    size_t size = 0;
    const SRes res = SzArEx_Extract(&db_, &look_.vt, index, &block, &buffer, &buffer_size, &offset, &size,
                                    &bound.vt, default_allocator());
    if (res != SZ_OK) {
        out.clear();
        return decode_failure(res);
    }
    // Written as a subtraction because offset + size could wrap.
    if (offset <= out.size() && size <= out.size() - offset) {
        // For an entry of 200 bytes at offset 300, bytes 300 to 499 move to the front and the
        // string is cut to 200. The ranges may overlap, so memcpy would not do.
        if (offset != 0) std::memmove(out.data(), out.data() + offset, size);
        out.resize(size);
        return {};
    }
    out.clear();
    return fail("extracted entry exceeds decode buffer");
}

// The entry must have a block, as extract_entry makes sure, because folder is used as an index at
// once.
status archive_reader::stream_entry(std::uint32_t index, std::string& out) {
    const UInt32 folder = db_.FileToFolder[index];
    // UnpackPositions runs through the whole archive, so the block's first entry is subtracted:
    // 1300 in a block starting at 1000 gives 300.
    const UInt64 start = db_.UnpackPositions[index] - db_.UnpackPositions[db_.FolderToFile[folder]];
    const UInt64 size = db_.UnpackPositions[index + 1] - db_.UnpackPositions[index];
    const bool has_crc = SzBitWithVals_Check(&db_.CRCs, index);
    const auto failed = [&](SRes code) {
        out.clear();
        return decode_failure(code);
    };
    try {
        out.reserve(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return failed(SZ_ERROR_MEM);
    }
    block_stream stream(db_, &look_.vt, folder);
    SRes res = stream.open();
    UInt64 at = 0;  // of the first byte of the next piece, within the block
    // With its own CRC the entry is checked by that, and decoding stops after
    // it; without, the rest of the block is decoded for the block's CRC.
    while (res == SZ_OK && !(has_crc && out.size() == size)) {
        std::span<const Byte> piece;
        res = stream.next(piece);
        // An empty piece with SZ_OK is the end of the block.
        if (res != SZ_OK || piece.empty()) break;
        // Keeps the overlap of piece and entry. For an entry at 300 to 499, a piece of 128 bytes
        // at 256 gives from 300 and to 384: 84 bytes, starting 44 into the piece.
        const UInt64 from = std::max(at, start);
        const UInt64 to = std::min(at + piece.size(), start + size);
        if (from < to) out.append(reinterpret_cast<const char*>(piece.data() + (from - at)), static_cast<std::size_t>(to - from));
        at += piece.size();
    }
    if (res != SZ_OK) return failed(res);
    if (out.size() != size) {
        out.clear();
        return fail("extracted entry exceeds decode buffer");
    }
    if (has_crc && CrcCalc(out.data(), out.size()) != db_.CRCs.Vals[index]) return failed(SZ_ERROR_CRC);
    return {};
}

bool archive_reader::is_link(std::uint32_t index) const {
    if (!SzBitWithVals_Check(&db_.Attribs, index)) return false;
    const UInt32 attributes = db_.Attribs.Vals[index];
    constexpr UInt32 reparse_point = 0x400;
    constexpr UInt32 unix_mode_above = 0x8000;  // the high 16 bits hold a Unix mode
    constexpr UInt32 type_mask = 0170000;
    constexpr UInt32 link_type = 0120000;
    if ((attributes & reparse_point) != 0) return true;
    // Attributes 0xA1FF8000 have the marker bit and mode 0xA1FF; masked with 0xF000 that is
    // 0xA000, octal 0120000, a link.
    return (attributes & unix_mode_above) != 0 && ((attributes >> 16) & type_mask) == link_type;
}

std::uint64_t archive_reader::total_unpacked_size() const {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < db_.NumFiles; ++i)
        if (!SzArEx_IsDir(&db_, i)) total += SzArEx_GetFileSize(&db_, i);
    return total;
}

}  // namespace tessary::install
