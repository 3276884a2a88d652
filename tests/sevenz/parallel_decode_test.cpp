#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "sevenz/block_decode.hpp"
#include "sevenz/block_stream.hpp"
#include "sevenz/counted_allocator.hpp"
#include "sevenz/decode_ahead.hpp"
#include "archive/extract.hpp"
#include "sevenz/open_archive.hpp"
#include "sevenz/parallel_lzma2.hpp"
#include "tests/support/raw_7z.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/sevenzip_fixture.hpp"

namespace tessary::install {
namespace {

using namespace fixture7z;
using testing::numbered_lines;
using testing::call_heavy;
using testing::random_bytes;

// About 6 MiB in one block: several parts when packed with a 1 MiB block size.
void make_source(const fs::path& root) {
    write_file(root / "a.txt", numbered_lines(3 << 20, 1));
    write_file(root / "bin/tool.exe", call_heavy(1500000));
    write_file(root / "bin/b.bin", random_bytes(300000, 2));
    write_file(root / "empty.txt", "");
    write_file(root / "c.txt", numbered_lines(1200000, 3));
}

// make_source's files packed in 1 MiB LZMA2 blocks, as dir/a.7z.
fs::path packed_in_parts(const scratch_dir& dir) {
    make_source(dir.path() / "src");
    const fs::path archive = dir.path() / "a.7z";
    EXPECT_TRUE(make_7z(archive, dir.path() / "src", {"-m0=LZMA2:c=1m", "-mx=1"}));
    return archive;
}

struct opened {
    archive_reader reader;
    explicit opened(const fs::path& archive) {
        EXPECT_TRUE(reader.open_file(archive).ok());
        EXPECT_TRUE(reader.open_archive().ok());
    }
    const CSzArEx& db() const { return reader.database(); }
};

struct decoded {
    SRes code = SZ_OK;
    std::string bytes;
};

// The block decoded whole, on `threads` too when given.
decoded whole(opened& a, std::uint32_t folder, decode_threads* threads) {
    decoded d;
    d.bytes.assign(SzAr_GetFolderUnpackSize(&a.db().db, folder), '\0');
    d.code = decode_block(a.db(), folder, a.reader.stream(), packed_reader_of(a.reader.raw_stream()),
                          reinterpret_cast<Byte*>(d.bytes.data()), d.bytes.size(), threads);
    return d;
}

// The block streamed, on `threads` too when given.
decoded streamed(opened& a, std::uint32_t folder, decode_threads* threads) {
    decoded d;
    block_stream stream(a.db(), a.reader.stream(), folder);
    if (threads != nullptr) stream.use_threads(threads, packed_reader_of(a.reader.raw_stream()), parallel_stream_memory);
    d.code = stream.open();
    while (d.code == SZ_OK) {
        std::span<const Byte> piece;
        d.code = stream.next(piece);
        if (piece.empty()) break;
        d.bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    return d;
}

// Every spare thread came back.
void expect_all_back(decode_threads& threads, unsigned count, const std::string& label) {
    EXPECT_EQ(threads.take(count + 1), count) << label;
    threads.give(count);
}

struct chain_case {
    const char* label;
    std::vector<std::string> switches;
    bool whole_in_parallel;     // decoded whole on several threads
    bool streamed_in_parallel;  // streamed on several threads
};

// Decoded on several threads or on one, whole or streamed, every chain of
// coders gives the same bytes; only streams cut into parts by dictionary
// resets take threads, and every thread comes back.
TEST(parallel_decode, gives_the_bytes_one_thread_gives_across_coder_chains) {
    const std::vector<chain_case> cases = {
        {"lzma2_blocks", {"-m0=LZMA2:c=1m", "-mx=1"}, true, true},
        {"bcj_lzma2_blocks", {"-m0=BCJ", "-m1=LZMA2:c=1m", "-mx=1"}, true, true},
        {"arm64_lzma2_blocks", {"-m0=ARM64", "-m1=LZMA2:c=1m", "-mx=1"}, true, true},
        {"delta_lzma2_blocks", {"-m0=Delta:4", "-m1=LZMA2:c=1m", "-mx=1"}, true, true},
        {"bcj2_lzma2_blocks",
         {"-m0=BCJ2", "-m1=LZMA2:c=1m", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3", "-mx=1"},
         true, true},
        {"lzma2_without_resets", {"-m0=LZMA2", "-mx=1", "-mmt=1"}, false, false},
        {"lzma", {"-m0=LZMA", "-mx=1"}, false, false},
    };
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    make_source(source);
    for (const chain_case& c : cases) {
        const fs::path archive = dir.path() / (std::string(c.label) + ".7z");
        ASSERT_TRUE(make_7z(archive, source, c.switches)) << c.label;
        opened a(archive);
        ASSERT_EQ(a.db().db.NumFolders, 1u) << c.label;
        const decoded one = whole(a, 0, nullptr);
        ASSERT_EQ(one.code, SZ_OK) << c.label;
        for (const unsigned spare : {1u, 3u}) {
            const std::string label = std::string(c.label) + " with " + std::to_string(spare) + " spare";
            decode_threads threads(spare);
            const decoded many = whole(a, 0, &threads);
            EXPECT_EQ(many.code, SZ_OK) << label;
            EXPECT_TRUE(many.bytes == one.bytes) << label;
            EXPECT_EQ(threads.lent() != 0, c.whole_in_parallel) << label;
            expect_all_back(threads, spare, label);

            decode_threads stream_threads(spare);
            const decoded piecewise = streamed(a, 0, &stream_threads);
            EXPECT_EQ(piecewise.code, SZ_OK) << label;
            EXPECT_TRUE(piecewise.bytes == one.bytes) << label;
            EXPECT_EQ(stream_threads.lent() != 0, c.streamed_in_parallel) << label;
            expect_all_back(stream_threads, spare, label);
        }
        // With no thread spare, it decodes on its own.
        decode_threads none(0);
        EXPECT_TRUE(whole(a, 0, &none).bytes == one.bytes) << c.label;
        EXPECT_TRUE(streamed(a, 0, &none).bytes == one.bytes) << c.label;
    }
}

// A block that starts decoding while no thread is spare is still decoded in
// parts, so a thread freed meanwhile (a worker that found no room, or one
// with nothing left to do) joins it instead of idling until the block ends.
TEST(parallel_decode, a_thread_freed_while_a_block_decodes_joins_it) {
    scratch_dir dir;
    const fs::path archive = packed_in_parts(dir);
    opened a(archive);
    const decoded one = whole(a, 0, nullptr);
    ASSERT_EQ(one.code, SZ_OK);

    decode_threads threads(0);
    bool freed = false;
    decoded late;
    late.bytes.assign(one.bytes.size(), '\0');
    late.code = decode_block(a.db(), 0, a.reader.stream(), packed_reader_of(a.reader.raw_stream()),
                             reinterpret_cast<Byte*>(late.bytes.data()), late.bytes.size(), &threads, nullptr,
                             [&](std::uint64_t) {
                                 if (!std::exchange(freed, true)) threads.give(1);
                             });
    EXPECT_EQ(late.code, SZ_OK);
    EXPECT_TRUE(late.bytes == one.bytes);
    EXPECT_TRUE(freed);
    EXPECT_EQ(threads.lent(), 1u);
    expect_all_back(threads, 1, "joined late");
}

// Damage inside one part's packed bytes fails the block with the code one
// thread gives, whichever part it hits; damage to a chunk header leaves the
// stream uncut, decoded whole as before.
TEST(parallel_decode, a_damaged_part_fails_as_on_one_thread_and_every_thread_comes_back) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    make_source(source);
    const fs::path good = dir.path() / "good.7z";
    ASSERT_TRUE(make_7z(good, source, {"-m0=BCJ", "-m1=LZMA2:c=1m", "-mx=1"}));
    const std::string bytes = read_file(good);
    std::vector<lzma2_part> parts;
    std::uint64_t at = 0;
    {
        opened a(good);
        const CSzAr& ar = a.db().db;
        at = a.db().dataPos + ar.PackPositions[0];
        parts = split_lzma2(
            [&](std::uint64_t offset, Byte* out, std::size_t size) {
                std::memcpy(out, bytes.data() + at + offset, size);
                return true;
            },
            ar.PackPositions[1] - ar.PackPositions[0], ar.CoderUnpackSizes[ar.FoToCoderUnpackSizes[0]], 16 << 20);
    }
    ASSERT_GE(parts.size(), 5u);
    struct damage {
        const char* label;
        std::uint64_t offset;
    };
    const std::vector<damage> cases = {
        {"first part", at + parts[0].packed_at + parts[0].packed_size / 2},
        {"middle part", at + parts[2].packed_at + parts[2].packed_size / 2},
        {"last part", at + parts.back().packed_at + parts.back().packed_size / 2},
        {"header of a part", at + parts[3].packed_at + 1},
    };
    for (const damage& d : cases) {
        std::string broken = bytes;
        for (std::size_t i = 0; i < 16; ++i) broken[d.offset + i] = static_cast<char>(~broken[d.offset + i]);
        const fs::path archive = dir.path() / "broken.7z";
        write_file(archive, broken);
        opened a(archive);
        const decoded one = whole(a, 0, nullptr);
        ASSERT_NE(one.code, SZ_OK) << d.label;
        decode_threads threads(2);
        EXPECT_EQ(whole(a, 0, &threads).code, one.code) << d.label;
        EXPECT_EQ(streamed(a, 0, &threads).code, streamed(a, 0, nullptr).code) << d.label;
        expect_all_back(threads, 2, d.label);
    }
}

// Through the unpack engine's own paths: a worker decoding an archive ahead
// with a spare thread, and the writer streaming a block over the budget.
TEST(parallel_decode, unpacks_the_same_tree_ahead_and_streamed) {
    scratch_dir dir;
    const fs::path archive = packed_in_parts(dir);
    const fs::path source = dir.path() / "src";

    decode_ahead ahead({archive}, 2, std::uint64_t{256} << 20);
    decoded_archive* early = ahead.take(0, {});
    ASSERT_NE(early, nullptr);
    // The spare thread takes part: the block is handed out as its parts decode.
    EXPECT_TRUE(early->streams(early->reader(), 0));
    ASSERT_TRUE(extract_archive(archive, dir.path() / "ahead", {}, *early).ok());
    ahead.release(0);
    EXPECT_EQ(snapshot_tree(dir.path() / "ahead"), snapshot_tree(source));
    EXPECT_NE(ahead.spare_threads().lent(), 0u);

    decode_threads threads(1);
    decoding_source writer({}, 0, &threads);
    ASSERT_TRUE(extract_archive(archive, dir.path() / "streamed", {}, writer).ok());
    EXPECT_EQ(snapshot_tree(dir.path() / "streamed"), snapshot_tree(source));
    EXPECT_NE(threads.lent(), 0u);
    // Parts of 1 MiB: a few of them in memory, never the block.
    EXPECT_LT(writer.peak_stream_memory(), std::size_t{8} << 20);
}

// An allocator that counts the buffers asked of it.
struct counting_alloc {
    ISzAlloc vt{[](ISzAllocPtr p, size_t size) {
                    ++const_cast<counting_alloc*>(reinterpret_cast<const counting_alloc*>(p))->made;
                    return std::malloc(size);
                },
                [](ISzAllocPtr, void* address) { std::free(address); }};
    int made = 0;
};

// Parts handed out one by one go through the buffers of the few parts under
// way, not a fresh pair of buffers for every part: fresh memory costs a page
// fault per page.
TEST(parallel_decode, the_buffers_of_parts_done_with_serve_the_parts_after) {
    scratch_dir dir;
    const fs::path archive = packed_in_parts(dir);
    opened a(archive);
    const decoded one = whole(a, 0, nullptr);
    ASSERT_EQ(one.code, SZ_OK);
    const CSzAr& ar = a.db().db;
    CSzFolder f;
    CSzData coders{ar.CodersData + ar.FoCodersOffsets[0], ar.FoCodersOffsets[1] - ar.FoCodersOffsets[0]};
    ASSERT_EQ(SzGetNextFolderItem(&f, &coders), SZ_OK);
    ASSERT_EQ(f.NumCoders, 1u);
    lzma2_stream stream;
    stream.in = a.reader.stream();
    stream.offset = a.db().dataPos + ar.PackPositions[0];
    stream.packed_size = ar.PackPositions[1] - ar.PackPositions[0];
    stream.unpacked_size = one.bytes.size();
    stream.prop = ar.CodersData[ar.FoCodersOffsets[0] + f.Coders[0].PropsOffset];
    const packed_reader raw = packed_reader_of(a.reader.raw_stream());
    const packed_reader within = [&](std::uint64_t at, Byte* out, std::size_t size) {
        return raw(stream.offset + at, out, size);
    };
    const std::size_t parts = split_lzma2(within, stream.packed_size, stream.unpacked_size, std::uint64_t{64} << 20).size();
    ASSERT_GE(parts, 6u);

    counting_alloc counted;
    decode_threads threads(1);
    auto parallel = parallel_lzma2::plan(stream, raw, &threads, parallel_lzma2::output::in_parts,
                                         std::uint64_t{64} << 20, &counted.vt);
    ASSERT_NE(parallel, nullptr);
    std::string bytes;
    for (;;) {
        std::span<const Byte> piece;
        ASSERT_EQ(parallel->next(piece), SZ_OK);
        if (piece.empty()) break;
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    EXPECT_TRUE(bytes == one.bytes);
    EXPECT_EQ(parallel->threads_used(), 2u);
    // Two decoders' tables, and a packed and a decoded buffer for each of
    // the at most three parts held at once.
    EXPECT_LE(counted.made, 2 + 2 * 3) << parts << " parts";
}

// A valid stream cut into countless parts, each chunk resetting the
// dictionary: its headers are read in pieces, its parts are joined into a
// few worth a thread each, and its decoding holds a few parts' buffers,
// whatever the number of chunks.
TEST(parallel_decode, a_stream_of_countless_tiny_parts_decodes_in_few_parts_and_little_memory) {
    const std::string payload = random_bytes((std::size_t{4} << 20) + 12345, 7);
    const std::uint64_t most_parts = payload.size() / smallest_lzma2_part + 1;
    scratch_dir dir;
    for (const std::size_t chunk : {std::size_t{64}, std::size_t{16}, std::size_t{1}}) {
        const std::string label = std::to_string(chunk) + "-byte parts";
        testing::raw7z::archive spec;
        spec.blocks.push_back(testing::raw7z::lzma2_block({payload}, 16, chunk, true));
        spec.entries.push_back({"payload.bin"});
        const fs::path archive = dir.path() / "tiny.7z";
        write_file(archive, testing::raw7z::write(spec));
        opened a(archive);
        const CSzAr& ar = a.db().db;
        lzma2_stream stream;
        stream.in = a.reader.stream();
        stream.offset = a.db().dataPos + ar.PackPositions[0];
        stream.packed_size = ar.PackPositions[1] - ar.PackPositions[0];
        stream.unpacked_size = payload.size();
        stream.prop = 16;

        // Finding the parts reads the headers a window at a time.
        const packed_reader raw = packed_reader_of(a.reader.raw_stream());
        std::uint64_t reads = 0;
        const packed_reader counted_raw = [&](std::uint64_t at, Byte* out, std::size_t size) {
            ++reads;
            return raw(at, out, size);
        };
        const auto parts = split_lzma2([&](std::uint64_t at, Byte* out,
                                           std::size_t size) { return counted_raw(stream.offset + at, out, size); },
                                       stream.packed_size, stream.unpacked_size, std::uint64_t{16} << 20);
        ASSERT_GE(parts.size(), 2u) << label;
        EXPECT_LE(parts.size(), most_parts) << label;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_GE(parts[i].unpacked_size, smallest_lzma2_part) << label;
        EXPECT_LE(reads, stream.packed_size / 2048 + 2) << label << ", " << stream.packed_size << " packed bytes";

        for (const auto mode : {parallel_lzma2::output::in_parts, parallel_lzma2::output::into_buffer}) {
            const std::string how = label + (mode == parallel_lzma2::output::in_parts ? " in parts" : " whole");
            counted_allocator counted;
            decode_threads threads(3);
            // Memory to spare: what it holds is up to the decoder.
            auto parallel = parallel_lzma2::plan(stream, raw, &threads, mode, std::uint64_t{1} << 30, counted.get());
            ASSERT_NE(parallel, nullptr) << how;
            std::string bytes;
            if (mode == parallel_lzma2::output::in_parts) {
                for (;;) {
                    std::span<const Byte> piece;
                    ASSERT_EQ(parallel->next(piece), SZ_OK) << how;
                    if (piece.empty()) break;
                    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                }
            } else {
                bytes.assign(payload.size(), '\0');
                ASSERT_EQ(parallel->decode_into(reinterpret_cast<Byte*>(bytes.data())), SZ_OK) << how;
            }
            EXPECT_TRUE(bytes == payload) << how;
            // The decoders' tables, and the buffers of a part per thread and
            // one read ahead.
            std::uint64_t per_part = 0;
            for (const lzma2_part& part : parts)
                per_part = std::max(per_part, part.packed_size + 1 + (mode == parallel_lzma2::output::in_parts ? part.unpacked_size : 0));
            EXPECT_LE(counted.peak, 5 * per_part + (std::uint64_t{1} << 20)) << how;
            parallel.reset();
            EXPECT_EQ(counted.live, 0u) << how;
        }
        // And whole through the block's own route, its CRCs checked.
        decode_threads threads(3);
        const decoded many = whole(a, 0, &threads);
        EXPECT_EQ(many.code, SZ_OK) << label;
        EXPECT_TRUE(many.bytes == payload) << label;
    }
}

// Blocks that cannot be cut (LZMA, BCJ2) decode several at once on the spare
// threads, decoded ahead and by the writer alike, giving the tree one
// thread gives; cancelled on the way, every thread stops and comes back.
TEST(parallel_decode, whole_blocks_decode_at_once_and_stop_together) {
    scratch_dir dir;
    const fs::path source = dir.path() / "src";
    make_source(source);
    for (const auto& switches : std::vector<std::vector<std::string>>{
             {"-m0=LZMA", "-mx=1", "-ms=1m"},
             {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3", "-mx=1", "-ms=1m"}}) {
        const std::string label = switches.front();
        const fs::path archive = dir.path() / "blocks.7z";
        ASSERT_TRUE(make_7z(archive, source, switches)) << label;
        auto ahead = decoded_archive::open(archive);
        ASSERT_TRUE(ahead) << ahead.error();
        ASSERT_GE((*ahead)->reader().database().db.NumFolders, 4u) << label;
        decode_threads threads(3);
        ASSERT_TRUE((*ahead)->decode([](std::uint64_t) { return true; }, &threads)) << label;
        EXPECT_NE(threads.lent(), 0u) << label;
        expect_all_back(threads, 3, label);
        fs::remove_all(dir.path() / "out");
        ASSERT_TRUE(extract_archive(archive, dir.path() / "out", {}, **ahead).ok()) << label;
        EXPECT_EQ(snapshot_tree(dir.path() / "out"), snapshot_tree(source)) << label;

        // The writer's own decoding of them, given room for all.
        decode_threads writer_threads(3);
        decoding_source writer({}, std::uint64_t{256} << 20, &writer_threads, std::uint64_t{256} << 20);
        fs::remove_all(dir.path() / "out");
        ASSERT_TRUE(extract_archive(archive, dir.path() / "out", {}, writer).ok()) << label;
        EXPECT_EQ(snapshot_tree(dir.path() / "out"), snapshot_tree(source)) << label;
        EXPECT_NE(writer_threads.lent(), 0u) << label;
        expect_all_back(writer_threads, 3, label);

        auto cancelled = decoded_archive::open(archive);
        ASSERT_TRUE(cancelled) << cancelled.error();
        decode_threads stopped(3);
        EXPECT_FALSE((*cancelled)->decode([](std::uint64_t) { return false; }, &stopped)) << label;
        expect_all_back(stopped, 3, label);
        EXPECT_FALSE(extract_archive(archive, dir.path() / "cancelled", {}, **cancelled).ok()) << label;
    }
}

// A BCJ2 block after a large block in parts is held whole and decoded on a
// spare thread beside that block's parts when the share has room for both
// (at 144 MiB only when the block's side buffers are counted as the decoder
// allocates them), and streamed after it otherwise; either way the writer
// gives the tree one thread gives, within its share, and every thread comes
// back.
TEST(parallel_decode, a_bcj2_block_decodes_beside_the_parts_before_it_when_the_share_holds_both) {
    scratch_dir dir;
    const fs::path text = dir.path() / "text";
    const fs::path code = dir.path() / "code";
    write_file(text / "words.txt", numbered_lines(std::size_t{50} << 20, 4));
    write_file(code / "tool.exe", call_heavy(std::size_t{52} << 20));
    // One block each, as pack makes them: one 7zz call per block.
    const fs::path archive = dir.path() / "two.7z";
    ASSERT_TRUE(make_7z(archive, text, {"-m0=LZMA2:c=1m", "-mx=1"}));
    ASSERT_TRUE(run_quiet("cd " + shell_quote(code.string()) + " && 7zz a -bd -y -m0=BCJ2 -m1=LZMA2 -m2=LZMA -m3=LZMA " +
                          "-mb0:1 -mb0s1:2 -mb0s2:3 -mx=1 " + shell_quote(archive.string()) + " -- ."));
    fs::copy(code / "tool.exe", text / "tool.exe");
    struct share_case {
        std::uint64_t share;
        bool beside;
    };
    for (const share_case c : {share_case{std::uint64_t{144} << 20, true}, share_case{std::uint64_t{96} << 20, false}}) {
        const std::string label = std::to_string(c.share >> 20) + " MiB";
        opened a(archive);
        ASSERT_EQ(a.db().db.NumFolders, 2u) << label;
        decode_threads threads(3);
        decoding_source writer({}, std::uint64_t{256} << 20, &threads, c.share);
        EXPECT_TRUE(writer.streams(a.reader, 0)) << label;
        EXPECT_EQ(writer.streams(a.reader, 1), !c.beside) << label;
        decoder_memory::reset_peak();
        const std::uint64_t before = decoder_memory::live();
        fs::remove_all(dir.path() / "out");
        ASSERT_TRUE(extract_archive(a.reader, dir.path() / "out", {}, writer).ok()) << label;
        EXPECT_LE(decoder_memory::peak() - before, c.share) << label;
        EXPECT_TRUE(snapshot_tree(dir.path() / "out") == snapshot_tree(text)) << label;
        expect_all_back(threads, 3, label);
    }
}

// A worker told to stop while its block decodes on several threads stops,
// and the threads come back.
TEST(parallel_decode, cancelling_stops_every_thread) {
    scratch_dir dir;
    const fs::path archive = packed_in_parts(dir);
    auto early = decoded_archive::open(archive);
    ASSERT_TRUE(early) << early.error();
    decode_threads threads(3);
    EXPECT_FALSE((*early)->decode([](std::uint64_t) { return false; }, &threads));
    EXPECT_NE(threads.lent(), 0u);
    expect_all_back(threads, 3, "cancelled");
    const status unpacked = extract_archive(archive, dir.path() / "out", {}, **early);
    EXPECT_FALSE(unpacked.ok());
}

}  // namespace
}  // namespace tessary::install
