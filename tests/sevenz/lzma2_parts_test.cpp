/*
 * Builds made-up LZMA2 streams from lists of chunk headers and checks where split_lzma2 cuts them,
 * with no real compressed data involved. Each test turns its chunks into bytes, appends a single
 * zero byte as the end mark where the case wants one, and runs the result through an in-memory
 * reader. The expected offsets are summed by hand from header and payload sizes, so they hold only
 * while the byte builder and those sums agree on header lengths.
 */
#include "sevenz/lzma2_parts.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessary::install {
namespace {

// One chunk of a made-up LZMA2 stream: only its header matters here, the
// bytes after it are zeros.
struct chunk {
    Byte control;             // 1 or 2 stored, 0x80.. LZMA
    std::uint32_t unpacked;   // 1..2 MiB
    // Not counted here are the header and the properties byte; a stored chunk leaves it 0 because
    // its payload is as long as its unpacked size.
    std::uint32_t packed = 0; // LZMA only, 1..64 KiB
};

std::string stream_of(const std::vector<chunk>& chunks) {
    std::string out;
    for (const chunk& c : chunks) {
        // Sizes are written minus one, so a chunk must hold at least 1 byte: 0 would wrap. A
        // stored chunk has just 16 bits for it, hence at most 65536 bytes.
        const std::uint32_t u = c.unpacked - 1;
        if (c.control < 0x80) {
            out += static_cast<char>(c.control);
            out += static_cast<char>(u >> 8);
            out += static_cast<char>(u);
            out.append(c.unpacked, '\0');
            continue;
        }
        const std::uint32_t p = c.packed - 1;
        // The top five bits of the size share the control byte: 2 MiB gives u = 0x1FFFFF, so
        // control 0x80 becomes 0x9F, followed by FF FF.
        out += static_cast<char>(c.control | ((u >> 16) & 0x1F));
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u);
        out += static_cast<char>(p >> 8);
        out += static_cast<char>(p);
        // This byte makes the header six bytes long instead of five, which the expected packed
        // sizes below rely on.
        if (c.control >= 0xC0) out += '\x5d';  // lc=3 lp=0 pb=2
        out.append(c.packed, '\0');
    }
    return out;
}

// Cut at every reset unless `min_part` says otherwise.
std::vector<lzma2_part> split(const std::string& bytes, std::uint64_t unpacked, std::uint64_t max_part,
                              std::uint64_t min_part = 1) {
    const packed_reader read = [&](std::uint64_t at, Byte* out, std::size_t size) {
        // Testing `at` first keeps the subtraction from wrapping when the offset lies past the
        // end.
        if (at > bytes.size() || size > bytes.size() - at) return false;
        std::memcpy(out, bytes.data() + at, size);
        return true;
    };
    return split_lzma2(read, bytes.size(), unpacked, max_part, min_part);
}

TEST(split_lzma2, cuts_at_every_dictionary_reset) {
    // 0xE0 and 1 reset the dictionary; 0x80, 0xA0, 0xC0 and 2 keep it.
    const std::vector<chunk> chunks = {{0xE0, 100000, 300}, {0x80, 2 << 20, 65536}, {0xC0, 5, 2},
                                       {0xE0, 70000, 1000}, {0x02, 1000},           {0x01, 65536},
                                       {0xA0, 30, 8},       {0x00, 1}};
    // The closing {0x00, 1} entry is dropped, since stream_of would give it size bytes and a
    // payload; the end mark is one bare zero.
    const std::string bytes = stream_of({chunks.begin(), chunks.end() - 1}) + std::string(1, '\0');
    const std::uint64_t total = 100000 + (2 << 20) + 5 + 70000 + 1000 + 65536 + 30;
    const std::vector<lzma2_part> parts = split(bytes, total, 4 << 20);
    ASSERT_EQ(parts.size(), 3u);
    // Header plus payload for each chunk: 306 + 65541 + 8 = 65855.
    const std::uint64_t first_packed = 6 + 300 + 5 + 65536 + 6 + 2;
    const std::uint64_t second_packed = 6 + 1000 + 3 + 1000;
    EXPECT_EQ(parts[0].packed_at, 0u);
    EXPECT_EQ(parts[0].packed_size, first_packed);
    EXPECT_EQ(parts[0].unpacked_at, 0u);
    EXPECT_EQ(parts[0].unpacked_size, 100000u + (2 << 20) + 5);
    EXPECT_EQ(parts[1].packed_at, first_packed);
    EXPECT_EQ(parts[1].packed_size, second_packed);
    EXPECT_EQ(parts[1].unpacked_at, parts[0].unpacked_size);
    EXPECT_EQ(parts[1].unpacked_size, 71000u);
    EXPECT_EQ(parts[2].packed_at, first_packed + second_packed);
    // That is 3 + 65536 for the stored chunk, 5 + 30 for the LZMA one and 1 for the end mark,
    // 65575 in all.
    EXPECT_EQ(parts[2].packed_size, bytes.size() - first_packed - second_packed);  // with the end mark
    EXPECT_EQ(parts[2].unpacked_size, 65536u + 30);
    EXPECT_FALSE(parts[0].last || parts[1].last);
    EXPECT_TRUE(parts[2].last);
}

// Whatever cannot be cut, or does not add up, is left to decoding it whole.
TEST(split_lzma2, leaves_whole_what_it_cannot_cut) {
    // Parts of 1000 and 500 bytes unpacked; most cases below spoil one thing about this pair.
    const std::string two_parts = stream_of({{0xE0, 1000, 100}, {0x01, 500}});
    const std::string end(1, '\0');
    struct refusal {
        const char* label;
        std::string bytes;
        std::uint64_t unpacked;
        std::uint64_t max_part = 1 << 20;
    };
    const std::vector<refusal> cases = {
        {"one part", stream_of({{0xE0, 1000, 100}, {0x80, 1000, 100}, {0xC0, 10, 5}}) + end, 2010},
        {"first chunk keeps a dictionary", stream_of({{0xA0, 1000, 100}, {0xE0, 500, 50}}) + end, 1500},
        {"first chunk stored without reset", stream_of({{0x02, 1000}, {0x01, 500}}) + end, 1500},
        {"no end mark", two_parts, 1500},
        {"bytes after the end mark", two_parts + end + "x", 1500},
        {"fewer bytes than the archive says", two_parts + end, 1501},
        {"more bytes than the archive says", two_parts + end, 1499},
        {"a part over the limit", two_parts + end, 1500, 999},
        {"a control byte LZMA2 does not have", stream_of({{0xE0, 1000, 100}}) + "\x03" + end, 1000},
        {"a chunk running past the stream", two_parts.substr(0, two_parts.size() - 1), 1500},
        {"a header cut short", stream_of({{0xE0, 1000, 100}}) + "\xE0\x00", 1000},
        {"nothing", "", 0},
    };
    // An empty list is how split_lzma2 reports that the stream must stay whole.
    for (const refusal& c : cases) EXPECT_TRUE(split(c.bytes, c.unpacked, c.max_part).empty()) << c.label;
    // The same pair unspoiled does split, and a part of exactly max_part bytes is still allowed.
    EXPECT_EQ(split(two_parts + end, 1500, 1000).size(), 2u);

    const packed_reader failing = [](std::uint64_t, Byte*, std::size_t) { return false; };
    // The size counts the end mark, so these arguments describe a stream that can be cut and only
    // the failing reads cause the refusal.
    EXPECT_TRUE(split_lzma2(failing, two_parts.size() + 1, 1500, 1 << 20, 1).empty());
}

// Resets closer together than the smallest part stay inside it: the part
// runs on to the first reset past that size.
TEST(split_lzma2, joins_resets_closer_than_the_smallest_part) {
    const std::vector<chunk> chunks = {{0x01, 3000}, {0xE0, 4000, 100}, {0x01, 2000}, {0x01, 500},
                                       {0xE0, 9000, 50}, {0x01, 10}};
    const std::string bytes = stream_of(chunks) + std::string(1, '\0');
    // Unpacked, the resets fall at 3000, 7000, 9000, 9500 and 18500. The one at 3000 is under 5000
    // and is passed over; 7000 cuts. From there 2000 and 2500 are too close, and 11500 cuts.
    const std::vector<lzma2_part> parts = split(bytes, 18510, 1 << 20, 5000);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].unpacked_size, 7000u);
    EXPECT_EQ(parts[1].unpacked_at, 7000u);
    EXPECT_EQ(parts[1].unpacked_size, 11500u);
    // The final part may be smaller than min_part: it ends with the stream and is not joined to
    // the part before it.
    EXPECT_EQ(parts[2].unpacked_size, 10u);
    EXPECT_EQ(parts[1].packed_at, parts[0].packed_size);
    EXPECT_EQ(parts[2].packed_at + parts[2].packed_size, bytes.size());
    // A part that would outgrow the limit by joining leaves the stream whole.
    EXPECT_TRUE(split(bytes, 18510, 8000, 5000).empty());
}

}  // namespace
}  // namespace tessary::install
