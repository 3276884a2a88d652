/*
 * Builds 7z archives in memory byte by byte, so a test decides every size, digest and property
 * that ends up in them. Blocks and entries are plain data: stored_block and lzma2_block fill a
 * block from contents, stored_archive makes a whole archive, and a caller may alter any of it
 * before write serialises it. write puts the packed streams first, then a header made by the put_
 * helpers, which only append to a string and keep no state. Fields are written as given and not
 * checked against each other, so a contradictory description produces a contradictory archive.
 */
#include "tests/support/raw_7z.hpp"

#include <array>

namespace tessary::install::testing::raw7z {
namespace {

// Tags that introduce the sections of a 7z header. Sections nest, and id_end closes the innermost
// open one, so each id_end written below has to pair with one opening tag.
enum : unsigned char {
    id_end = 0x00,
    id_header = 0x01,
    id_main_streams = 0x04,
    id_files = 0x05,
    id_pack_info = 0x06,
    id_unpack_info = 0x07,
    id_substreams = 0x08,
    id_size = 0x09,
    id_crc = 0x0A,
    id_folder = 0x0B,
    id_coder_sizes = 0x0C,
    id_substream_count = 0x0D,
    id_empty_stream = 0x0E,
    id_empty_file = 0x0F,
    id_name = 0x11,
    id_attributes = 0x15,
    id_encoded_header = 0x17,
    id_dummy = 0x19,
};

// Appends the low `bytes` bytes of value, lowest first, and drops higher bits without notice;
// put_number relies on that.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The format's variable-length number: leading one bits in the first byte
// count the bytes that follow, little-endian.
void put_number(std::string& out, std::uint64_t value) {
    unsigned char first = 0;
    unsigned char mask = 0x80;
    int extra = 0;
    for (; extra < 8; ++extra) {
        // With `extra` following bytes, 7 * (extra + 1) bits fit, and the bits above those bytes
        // share the first byte with the length marks. For 0x1234 one extra byte is enough: the
        // first byte is 0x80 | 0x12 = 0x92, then put_le writes 0x34. From 2^56 up the loop runs
        // out, leaving 0xFF and eight full bytes.
        if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
            first |= static_cast<unsigned char>(value >> (8 * extra));
            break;
        }
        first |= mask;
        mask >>= 1;
    }
    out += static_cast<char>(first);
    put_le(out, value, extra);
}

// Packs flags from the highest bit down and pads the last byte with zeros: {true, false, true}
// becomes 0xA0. The count is not written, so a reader has to know it already.
void put_bits(std::string& out, const std::vector<bool>& bits) {
    unsigned char byte = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) byte |= static_cast<unsigned char>(0x80 >> (i % 8));
        if (i % 8 == 7) {
            out += static_cast<char>(byte);
            byte = 0;
        }
    }
    if (bits.size() % 8 != 0) out += static_cast<char>(byte);
}

// A leading 1 means every digest is present and no bit list follows; 0 means the bits tell which
// items have one. Only the present digests are then written, in item order.
void put_digests(std::string& out, const std::vector<std::optional<std::uint32_t>>& crcs) {
    std::vector<bool> defined;
    bool all = true;
    for (const auto& c : crcs) {
        defined.push_back(c.has_value());
        all = all && c.has_value();
    }
    out += static_cast<char>(all ? 1 : 0);
    if (!all) put_bits(out, defined);
    for (const auto& c : crcs)
        if (c) put_le(out, *c, 4);
}

void put_folder(std::string& out, const block& b) {
    put_number(out, b.coders.size());
    std::uint32_t in_streams = 0;
    for (const coder& c : b.coders) {
        // The method id is written without leading zero bytes, highest byte first, and its length
        // goes into the low bits of the flags. Method 0x030101 takes three bytes; method 0 still
        // takes one.
        int id_size = 0;
        for (std::uint64_t m = c.method; m != 0; m >>= 8) ++id_size;
        if (id_size == 0) id_size = 1;
        unsigned char flags = static_cast<unsigned char>(id_size);
        // 0x10 announces explicit stream counts and 0x20 announces properties, so these tests must
        // match the ones that write those fields below.
        if (c.in_streams != 1) flags |= 0x10;
        if (!c.props.empty()) flags |= 0x20;
        out += static_cast<char>(flags);
        for (int i = id_size - 1; i >= 0; --i) out += static_cast<char>((c.method >> (8 * i)) & 0xFF);
        if (c.in_streams != 1) {
            put_number(out, c.in_streams);
            put_number(out, 1);
        }
        if (!c.props.empty()) {
            put_number(out, c.props.size());
            out += c.props;
        }
        in_streams += c.in_streams;
    }
    for (const auto& [in, coder_index] : b.bonds) {
        put_number(out, in);
        put_number(out, coder_index);
    }
    // Inputs not fed by a bond read packed streams. When just one is left its index is implied and
    // must not be written, or the reader would take it for the next field.
    if (in_streams - b.bonds.size() > 1)
        for (std::uint32_t in : b.packed_in) put_number(out, in);
}

// How many entries each block holds, their sizes and digests.
void put_substreams(std::string& out, const std::vector<block>& blocks) {
    out += static_cast<char>(id_substreams);
    out += static_cast<char>(id_substream_count);
    for (const block& b : blocks) put_number(out, b.entry_sizes.size());
    out += static_cast<char>(id_size);
    // The last size in a block is left out because a reader gets it by subtracting the others from
    // the block's unpacked size. Sizes 5, 7 and 9 write only 5 and 7.
    for (const block& b : blocks)
        for (std::size_t i = 0; i + 1 < b.entry_sizes.size(); ++i) put_number(out, b.entry_sizes[i]);
    // Digests of the entries whose block CRC does not already stand for them.
    std::vector<std::optional<std::uint32_t>> entry_crcs;
    for (const block& b : blocks) {
        if (b.entry_sizes.size() == 1 && b.crc) continue;
        // An entry_crcs list shorter than entry_sizes is allowed; the entries past its end count
        // as having no digest.
        for (std::size_t i = 0; i < b.entry_sizes.size(); ++i)
            entry_crcs.push_back(i < b.entry_crcs.size() ? b.entry_crcs[i] : std::nullopt);
    }
    if (!entry_crcs.empty()) {
        out += static_cast<char>(id_crc);
        put_digests(out, entry_crcs);
    }
    out += static_cast<char>(id_end);
}

// Pack, unpack and (for the main streams) substream information.
void put_streams(std::string& out, const std::vector<block>& blocks, std::uint64_t pack_position, bool substreams) {
    std::vector<const std::string*> packed;
    // Packed sizes are listed in the same block and stream order in which write lays out the
    // bytes; the two loops must stay in step, since positions follow from adding up sizes.
    for (const block& b : blocks)
        for (const std::string& p : b.packed) packed.push_back(&p);
    out += static_cast<char>(id_pack_info);
    put_number(out, pack_position);  // from the end of the signature header
    put_number(out, packed.size());
    out += static_cast<char>(id_size);
    for (const std::string* p : packed) put_number(out, p->size());
    out += static_cast<char>(id_end);

    out += static_cast<char>(id_unpack_info);
    out += static_cast<char>(id_folder);
    put_number(out, blocks.size());
    out += '\0';  // not external
    for (const block& b : blocks) put_folder(out, b);
    out += static_cast<char>(id_coder_sizes);
    for (const block& b : blocks)
        for (std::uint64_t size : b.unpack_sizes) put_number(out, size);
    std::vector<std::optional<std::uint32_t>> block_crcs;
    bool any_crc = false;
    for (const block& b : blocks) {
        block_crcs.push_back(b.crc);
        any_crc = any_crc || b.crc.has_value();
    }
    // The digest section is optional and is left out when no block has a CRC, as with blocks from
    // stored_block, whose digests are per entry.
    if (any_crc) {
        out += static_cast<char>(id_crc);
        put_digests(out, block_crcs);
    }
    out += static_cast<char>(id_end);
    if (substreams) put_substreams(out, blocks);
    out += static_cast<char>(id_end);
}

void put_property(std::string& out, unsigned char id, const std::string& data) {
    out += static_cast<char>(id);
    put_number(out, data.size());
    out += data;
}

void put_files(std::string& out, const archive& a) {
    out += static_cast<char>(id_files);
    put_number(out, a.entries.size());
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    for (const entry& e : a.entries) {
        // The first list covers all entries, the second only those without a stream. For a file,
        // an empty file and an entry of another kind the lists are 011 and 10, written as 0x60 and
        // 0x80.
        empty_stream.push_back(e.type != kind::file);
        if (e.type != kind::file) empty_file.push_back(e.type == kind::empty_file);
    }
    if (!empty_file.empty()) {
        std::string bits;
        put_bits(bits, empty_stream);
        put_property(out, id_empty_stream, bits);
        bits.clear();
        put_bits(bits, empty_file);
        put_property(out, id_empty_file, bits);
    }
    if (a.names) {
        std::string names(1, '\0');  // not external
        for (const entry& e : a.entries) {
            // Each byte of the name becomes one 16-bit unit, which gives correct UTF-16 for ASCII
            // names. A zero unit ends each name.
            for (char c : e.name) put_le(names, static_cast<unsigned char>(c), 2);
            put_le(names, 0, 2);
        }
        put_property(out, id_name, names);
    }
    bool any_attributes = false;
    for (const entry& e : a.entries) any_attributes = any_attributes || e.attributes.has_value();
    if (any_attributes) {
        std::vector<bool> defined;
        // Values are gathered apart because the bits for all entries must come before the first
        // value.
        std::string values;
        for (const entry& e : a.entries) {
            defined.push_back(e.attributes.has_value());
            if (e.attributes) put_le(values, *e.attributes, 4);
        }
        std::string data(1, '\0');  // not all defined: the bits follow
        put_bits(data, defined);
        data += '\0';  // not external
        put_property(out, id_attributes, data + values);
    }
    // Filler that makes the header larger without changing what it describes.
    if (a.header_padding != 0) put_property(out, id_dummy, std::string(a.header_padding, '\0'));
    out += static_cast<char>(id_end);
}

}  // namespace

// The usual reflected CRC-32, one table lookup per byte; the table is built on the first call.
// Empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Joins the contents into one packed stream that equals the unpacked data, with a size and digest
// per entry to split it again. The block's own CRC stays unset.
block stored_block(const std::vector<std::string>& contents) {
    block b;
    b.coders.push_back({});
    std::string all;
    for (const std::string& c : contents) {
        all += c;
        b.entry_sizes.push_back(c.size());
        b.entry_crcs.push_back(crc32(c));
    }
    // The size has to be read before the next line moves the string away.
    b.unpack_sizes.push_back(all.size());
    b.packed.push_back(std::move(all));
    return b;
}

// Wraps the data in LZMA2 chunks without compressing it. Sizes and digests from stored_block
// remain right because they describe unpacked bytes. `chunk` must be 1 to 65536, as the chunk
// header holds the length minus one in 16 bits, high byte first: 5 bytes in chunks of 2 store 1, 1
// and 0.
block lzma2_block(const std::vector<std::string>& contents, unsigned char dictionary_prop, std::size_t chunk,
                  bool reset_each) {
    block b = stored_block(contents);
    const std::string all = std::move(b.packed[0]);
    std::string stream;
    stream.reserve(all.size() + (all.size() / chunk + 1) * 3 + 1);
    for (std::size_t at = 0; at < all.size(); at += chunk) {
        const std::size_t n = std::min<std::size_t>(chunk, all.size() - at);
        // Uncompressed; the first resets the dictionary, and so may the others.
        stream += static_cast<char>(at == 0 || reset_each ? 0x01 : 0x02);
        stream += static_cast<char>(((n - 1) >> 8) & 0xFF);
        stream += static_cast<char>((n - 1) & 0xFF);
        stream.append(all, at, n);
    }
    // A zero control byte ends the LZMA2 stream; for empty contents it is the whole stream.
    stream += '\0';
    b.packed[0] = std::move(stream);
    b.coders[0] = coder{method_lzma2, std::string(1, static_cast<char>(dictionary_prop))};
    return b;
}

// Non-empty files share a single block, in the order of their entries, which is how a reader
// matches data to names. Empty files get an entry but no data, and if all are empty there is no
// block.
archive stored_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    archive a;
    std::vector<std::string> contents;
    for (const auto& [name, bytes] : files) {
        if (bytes.empty()) {
            a.entries.push_back({name, kind::empty_file});
            continue;
        }
        a.entries.push_back({name, kind::file});
        contents.push_back(bytes);
    }
    if (!contents.empty()) a.blocks.push_back(stored_block(contents));
    return a;
}

std::string write(const archive& a) {
    std::string body;  // the packed streams, then the header
    for (const block& b : a.blocks)
        for (const std::string& p : b.packed) body += p;

    std::string header(1, static_cast<char>(id_header));
    if (!a.blocks.empty()) {
        header += static_cast<char>(id_main_streams);
        put_streams(header, a.blocks, 0, true);
    }
    if (!a.entries.empty()) put_files(header, a);
    header += static_cast<char>(id_end);

    if (a.header == header_coding::stored) {
        // The header becomes a packed stream of its own, described by a short one.
        block h;
        h.coders.push_back({});
        // Only the announced size can be overridden; the CRC and the packed size still describe
        // the real header.
        h.unpack_sizes.push_back(a.declared_header_size.value_or(header.size()));
        h.crc = crc32(header);
        h.packed.push_back(header);
        // The position must be taken before the header is appended, since it is where that header
        // starts within the body.
        const std::uint64_t at = body.size();
        body += header;
        std::string outer(1, static_cast<char>(id_encoded_header));
        put_streams(outer, {h}, at, false);
        header = std::move(outer);
    }

    std::string start;
    // These 20 bytes locate the final header: its offset past the 32-byte signature header, its
    // size and its CRC. The offset equals the body size, including a stored header if one was
    // added above.
    put_le(start, body.size(), 8);
    put_le(start, header.size(), 8);
    put_le(start, crc32(header), 4);
    // Explicit lengths are needed because the version bytes begin with a zero, which would
    // otherwise end the literal.
    std::string out = std::string("7z\xBC\xAF\x27\x1C", 6) + std::string("\x00\x04", 2);
    // This CRC covers only the 20 bytes in `start`, so they must be complete by now.
    put_le(out, crc32(start), 4);
    out += start;
    out += body;
    out += header;
    return out;
}

}  // namespace tessary::install::testing::raw7z
