/*
 * Judges from a block's coder records whether its chain of methods can be decoded, names the
 * method to blame if not, and works out the memory a coder's properties ask for. read_block_coders
 * parses the records into a CSzFolder, layout_of matches that against three exact wirings, and
 * unsupported_method uses both to pick a name for messages.
 */
#include "sevenz/block_coders.hpp"

#include <cstdio>

namespace tessary::install {
namespace {

bool is_main(const CSzCoderInfo& c) {
    return c.NumStreams == 1 && (c.MethodID == method_id::copy || c.MethodID == method_id::lzma ||
                                 c.MethodID == method_id::lzma2 || c.MethodID == method_id::ppmd);
}

bool is_filter(const CSzCoderInfo& c) {
    switch (c.MethodID) {
        case method_id::delta: case method_id::x86: case method_id::ppc: case method_id::ia64:
        case method_id::sparc: case method_id::arm: case method_id::armt: case method_id::arm64:
        case method_id::riscv:
            return c.NumStreams == 1;
        default:
            return false;
    }
}

bool is_known(UInt64 id) {
    switch (id) {
        case method_id::copy: case method_id::lzma: case method_id::lzma2: case method_id::ppmd:
        case method_id::bcj2:
            return true;
        default:
            return false;
    }
}

std::uint32_t read_le32(const Byte* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace

// The offsets table holds one entry past the last block, so the next entry marks where this
// block's records end. Bytes left after parsing, or a main output stream other than the one the
// archive database recorded, mean the records are inconsistent.
SRes read_block_coders(const CSzAr& ar, std::uint32_t block, CSzFolder& out) {
    CSzData coders{ar.CodersData + ar.FoCodersOffsets[block], ar.FoCodersOffsets[block + 1] - ar.FoCodersOffsets[block]};
    RINOK(SzGetNextFolderItem(&out, &coders))
    if (coders.Size != 0 || out.UnpackStream != ar.FoToMainUnpackSizeIndex[block]) return SZ_ERROR_FAIL;
    return SZ_OK;
}

block_layout layout_of(const CSzFolder& f) {
    if (f.NumCoders == 1 && is_main(f.Coders[0]) && f.NumPackStreams == 1 && f.PackStreams[0] == 0 &&
        f.NumBonds == 0)
        return block_layout::single;
    // Streams are numbered across the coders in order: the main coder reads stream 0 from the
    // archive, and the filter's input, stream 1, is bound to the main coder's output.
    if (f.NumCoders == 2 && is_main(f.Coders[0]) && is_filter(f.Coders[1]) && f.NumPackStreams == 1 &&
        f.PackStreams[0] == 0 && f.NumBonds == 1 && f.Bonds[0].InIndex == 1 && f.Bonds[0].OutIndex == 0)
        return block_layout::filtered;
    // The three main coders own streams 0 to 2 and BCJ2 owns 3 to 6. Coder 2 feeds stream 3, coder
    // 1 feeds 4, coder 0 feeds 5, and stream 6 comes straight from the archive's second packed
    // stream.
    if (f.NumCoders == 4 && is_main(f.Coders[0]) && is_main(f.Coders[1]) && is_main(f.Coders[2]) &&
        f.Coders[3].MethodID == method_id::bcj2 && f.Coders[3].NumStreams == 4 && f.NumPackStreams == 4 &&
        f.PackStreams[0] == 2 && f.PackStreams[1] == 6 && f.PackStreams[2] == 1 && f.PackStreams[3] == 0 &&
        f.NumBonds == 3 && f.Bonds[0].InIndex == 5 && f.Bonds[0].OutIndex == 0 && f.Bonds[1].InIndex == 4 &&
        f.Bonds[1].OutIndex == 1 && f.Bonds[2].InIndex == 3 && f.Bonds[2].OutIndex == 2)
        return block_layout::bcj2;
    return block_layout::unsupported;
}

std::string method_name(UInt64 id) {
    struct named {
        UInt64 id;
        const char* name;
    };
    static constexpr named names[] = {
        {method_id::copy, "Copy"},       {method_id::delta, "Delta"},    {method_id::arm64, "ARM64"},
        {method_id::riscv, "RISCV"},     {method_id::lzma2, "LZMA2"},    {method_id::lzma, "LZMA"},
        {method_id::ppmd, "PPMD"},       {method_id::x86, "BCJ"},        {method_id::bcj2, "BCJ2"},
        {method_id::ppc, "PPC"},         {method_id::ia64, "IA64"},      {method_id::arm, "ARM"},
        {method_id::armt, "ARMT"},       {method_id::sparc, "SPARC"},    {0x20302, "Swap2"},
        {0x20304, "Swap4"},              {0x40108, "Deflate"},           {0x40109, "Deflate64"},
        {0x40202, "BZip2"},              {0x6F10701, "7zAES"},           {0x4F71101, "ZSTD"},
        {0x4F71102, "BROTLI"},           {0x4F71104, "LZ4"},             {0x4F71105, "LZ5"},
        {0x4F71106, "LIZARD"},
    };
    for (const named& n : names)
        if (n.id == id) return n.name;
    // As 7-Zip shows an id it does not know: its bytes in hex.
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
    std::string hex = text;
    // Whole bytes need an even number of digits: 0x123 prints as "123" and becomes "0123".
    return hex.size() % 2 == 0 ? hex : "0" + hex;
}

// No value means either that the layout is supported or that the records could not be parsed, so
// it does not promise that the block decodes.
std::optional<std::string> unsupported_method(const CSzArEx& db, std::uint32_t block) {
    CSzFolder f;
    if (read_block_coders(db.db, block, f) != SZ_OK) return std::nullopt;  // its decoding says why
    if (layout_of(f) != block_layout::unsupported) return std::nullopt;
    for (std::uint32_t i = 0; i < f.NumCoders; ++i)
        if (!is_known(f.Coders[i].MethodID) && !is_filter(f.Coders[i])) return method_name(f.Coders[i].MethodID);
    // Every method is one the decoder has, in a chain it does not take (BCJ2
    // over fewer coders, say): the odd one out is to blame.
    for (std::uint32_t i = 0; i < f.NumCoders; ++i)
        if (f.Coders[i].MethodID == method_id::bcj2 || is_filter(f.Coders[i])) return method_name(f.Coders[i].MethodID);
    // Reached when the chain holds main coders only, such as two compressors in a row; the last
    // one is named.
    return method_name(f.Coders[f.NumCoders - 1].MethodID);
}

std::uint64_t coder_memory(const CSzArEx& db, std::uint32_t block, const CSzCoderInfo& coder) {
    // PropsOffset counts from the start of this block's coder records, not from the start of
    // CodersData.
    const Byte* props = db.db.CodersData + db.db.FoCodersOffsets[block] + coder.PropsOffset;
    switch (coder.MethodID) {
        case method_id::lzma:
            // The first property byte packs the literal and position settings; the dictionary size
            // follows as four little-endian bytes.
            return coder.PropsSize >= 5 ? read_le32(props + 1) : 0;
        case method_id::lzma2: {
            if (coder.PropsSize != 1 || props[0] > 40) return 0;  // refused by its decoder
            // The formula below would give 2 << 31, or 4 GiB, for 40; the format caps it one byte
            // lower.
            if (props[0] == 40) return 0xFFFFFFFF;
            // The low bit picks a mantissa of 2 or 3 and the rest the shift: 24 gives 2 << 23, 16
            // MiB, and 25 gives 3 << 23, 24 MiB.
            return std::uint64_t{2u | (props[0] & 1u)} << (props[0] / 2 + 11);
        }
        case method_id::ppmd:
            // For PPMd the first byte is the model order and the next four are the memory size.
            return coder.PropsSize >= 5 ? read_le32(props + 1) : 0;
        default:
            return 0;
    }
}

}  // namespace tessary::install
