#pragma once
// 7z archives written field by field, for the layouts 7zz never makes:
// wrapped sizes, huge declared dictionaries, oversized headers, archives
// without names. Each field is what the caller says, checked by nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::install::testing::raw7z {

inline constexpr std::uint64_t method_copy = 0;
inline constexpr std::uint64_t method_lzma2 = 0x21;
inline constexpr std::uint64_t method_lzma = 0x30101;
inline constexpr std::uint64_t method_ppmd = 0x30401;

struct coder {
    coder(std::uint64_t id = method_copy, std::string properties = {}, std::uint32_t inputs = 1)
        : method(id), props(std::move(properties)), in_streams(inputs) {}
    std::uint64_t method;
    std::string props;
    std::uint32_t in_streams;  // more than one is written as a complex coder
};

// One solid block. Coder 0's output is the block's unless bonds say otherwise.
struct block {
    std::vector<coder> coders;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bonds;  // (in stream, coder)
    std::vector<std::uint32_t> packed_in;  // the in stream of each packed one, when several
    std::vector<std::string> packed;       // the packed streams' bytes, in order
    std::vector<std::uint64_t> unpack_sizes;  // one per coder
    std::optional<std::uint32_t> crc;
    // The sizes of the file entries it holds, in order; none: an empty block.
    std::vector<std::uint64_t> entry_sizes;
    std::vector<std::optional<std::uint32_t>> entry_crcs;  // when given, one per entry
};

enum class kind { file, empty_file, directory };

struct entry {
    entry(std::string entry_name, kind entry_type = kind::file, std::optional<std::uint32_t> attrs = {})
        : name(std::move(entry_name)), type(entry_type), attributes(attrs) {}
    std::string name;  // ASCII, stored as UTF-16LE
    kind type;
    std::optional<std::uint32_t> attributes;
};

enum class header_coding { plain, stored };

struct archive {
    std::vector<block> blocks;
    // File entries take the blocks' entries in order; the others hold no data.
    std::vector<entry> entries;
    bool names = true;
    std::uint64_t header_padding = 0;  // an ignored property of this many zero bytes
    header_coding header = header_coding::plain;
    // For a stored header: the decoded size it declares, when not its own.
    std::optional<std::uint64_t> declared_header_size;
};

std::uint32_t crc32(std::string_view bytes);

// A block of the contents stored as they are (Copy), one entry each.
block stored_block(const std::vector<std::string>& contents);
// The same as an LZMA2 stream of uncompressed chunks of `chunk` bytes
// (at most 64 KiB), declaring the dictionary of property byte
// `dictionary_prop` (40: 4 GiB); the first chunk resets the dictionary, and
// with `reset_each` every chunk does.
block lzma2_block(const std::vector<std::string>& contents, unsigned char dictionary_prop = 16,
                  std::size_t chunk = 0x10000, bool reset_each = false);
// An archive of one block holding `files` (name, bytes), stored.
archive stored_archive(const std::vector<std::pair<std::string, std::string>>& files);

std::string write(const archive& a);

}  // namespace tessary::install::testing::raw7z
