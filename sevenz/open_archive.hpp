#pragma once
// One archive open over the 7z decoder: the state every archive operation
// builds on, and the steps they share. For this library and the engines
// built on it; other modules use archive_reader.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sevenz/counted_allocator.hpp"
#include "common/result.hpp"

#include "7z.h"
#include "7zFile.h"

namespace tessary::install {

inline constexpr std::size_t look_ahead_size = 0x40000;
inline constexpr std::size_t smallest_look_ahead = 0x1000;

// The decoder's own allocator, for the database, the look-ahead buffer and
// block buffers that are not bound to a caller's string.
ISzAllocPtr default_allocator();

// An input stream over a caller's byte range. The vtable must stay the first
// member: the decoder hands back a pointer to it.
struct memory_input {
    ISeekInStream vt;
    const unsigned char* base = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;

    memory_input();
    memory_input(const void* data, std::uint64_t length);
    memory_input(const memory_input&) = delete;
    memory_input& operator=(const memory_input&) = delete;
};

// Told how far into the archive file the decoder has read, after every read
// it makes; returning false makes that read fail, which stops the decoder.
class read_watch {
public:
    virtual bool read_to(std::uint64_t position) = 0;

protected:
    ~read_watch() = default;
};

// An input stream that passes everything to another and tells a watch where
// each read ended. The vtable must stay the first member.
struct watched_input {
    ISeekInStream vt;
    ISeekInStreamPtr inner = nullptr;
    read_watch* watch = nullptr;
    std::uint64_t position = 0;

    watched_input();
    watched_input(const watched_input&) = delete;
    watched_input& operator=(const watched_input&) = delete;
};

// What an archive may ask of the machine. An archive over any of them is
// refused when it is opened, by a message naming it and the limit.
struct archive_limits {
    // The memory its header takes to read: the header's bytes, decoded, and
    // the tables of entries and blocks made from them.
    std::uint64_t header = default_header_limit;
    // Any one coder's dictionary (LZMA, LZMA2) or model (PPMd). 7-Zip's
    // highest level (-mx=9, what tessary-repo pack uses) takes 256 MiB for
    // inputs that large; a streamed block holds its dictionary whole.
    std::uint64_t dictionary = default_dictionary_limit;

    static constexpr std::uint64_t default_header_limit = std::uint64_t{128} << 20;
    static constexpr std::uint64_t default_dictionary_limit = std::uint64_t{256} << 20;
};

// "64 MiB" for whole mebibytes, else the bytes.
std::string size_text(std::uint64_t bytes);

class archive_reader {
public:
    explicit archive_reader(const archive_limits& limits = {});
    ~archive_reader();
    archive_reader(const archive_reader&) = delete;
    archive_reader& operator=(const archive_reader&) = delete;

    // "cannot open archive: <path>" when the file cannot be opened.
    status open_file(const std::filesystem::path& path);
    // Reads the caller's bytes, which must outlive the reader; `name` is what
    // messages call them.
    void use_memory(const void* data, std::uint64_t size, std::string_view name = {});

    // Opens the database over whichever input was chosen last, and refuses an
    // archive that is over a limit, has sizes that overflow, uses a coder
    // the decoder lacks, or has no names for its entries.
    status open_archive();
    // The archive's path, or the name its bytes were given.
    const std::string& name() const { return name_; }
    // What its open database holds.
    std::uint64_t header_memory() const { return header_memory_.live; }
    // What it holds in all while open: the database and the look-ahead buffer.
    std::uint64_t open_memory() const { return header_memory_.live + look_.bufSize; }
    const archive_limits& limits() const { return limits_; }

    // First non-directory entry whose name equals the key exactly.
    std::optional<std::uint32_t> find_entry(std::string_view name) const;

    // Decodes the entry's whole block straight into `out`, then keeps only the
    // entry's bytes. A block over `whole_block_limit` is streamed instead,
    // and only the entry's bytes are kept as they pass.
    status extract_entry(std::uint32_t index, std::string& out,
                         std::uint64_t whole_block_limit = default_whole_block_limit);
    static constexpr std::uint64_t default_whole_block_limit = std::uint64_t{64} << 20;

    std::uint32_t entry_count() const { return db_.NumFiles; }
    bool is_directory(std::uint32_t index) const { return SzArEx_IsDir(&db_, index); }
    std::uint64_t entry_size(std::uint32_t index) const { return SzArEx_GetFileSize(&db_, index); }
    // A symbolic link by its Unix mode, or another reparse point by its
    // Windows attributes: its bytes are a link's target, not a file's.
    bool is_link(std::uint32_t index) const;
    // Sum of the sizes of all non-directory entries.
    std::uint64_t total_unpacked_size() const;
    // The entry's UTF-16 name without the terminator; valid until the next call.
    std::span<const UInt16> entry_name(std::uint32_t index);

    // Reads after this call are told to `watch` (nullptr: to nobody). Only
    // between calls that decode; the watch must outlive them.
    void watch_reads(read_watch* watch);

    const CSzArEx& database() const { return db_; }
    ILookInStreamPtr stream() const { return &look_.vt; }
    // The input under stream(), read without the watch; on the thread that
    // decodes, between reads of stream(), which seeks before it reads again.
    ISeekInStreamPtr raw_stream() const { return input_; }

private:
    status stream_entry(std::uint32_t index, std::string& out);
    status check_database() const;

    archive_limits limits_;
    std::string name_;
    // Holds the database, and held what reading the header took.
    counted_allocator header_memory_;
    CFileInStream file_{};
    bool file_open_ = false;
    memory_input memory_;
    watched_input watched_;
    ISeekInStreamPtr input_ = nullptr;
    CLookToRead2 look_{};
    CSzArEx db_{};
    std::vector<UInt16> name_buffer_;
};

// The bytes of the first non-directory entry named exactly `entry` of the
// archive `reader` has open ("entry not found in archive: <entry>" otherwise).
result<std::string> read_entry(archive_reader& reader, std::string_view entry);

// How many archives were opened (their database read) in this process so
// far: what tests count to see each archive opened once per run.
std::size_t archive_opens_so_far();

// The message for a decoder result code, whichever way a block was decoded.
error_text decode_failure(SRes code);

}  // namespace tessary::install
