#pragma once
// The coders of a solid block: which chains of them the decoder unpacks,
// what each method is called, and how much memory a coder's properties ask
// for. Shared by the checks made when an archive is opened and by the
// decoders themselves, so both agree on what is supported.
#include <cstdint>
#include <optional>
#include <string>

#include "7z.h"

namespace tessary::install {

namespace method_id {
inline constexpr UInt64 copy = 0;
inline constexpr UInt64 delta = 3;
inline constexpr UInt64 arm64 = 0xa;
inline constexpr UInt64 riscv = 0xb;
inline constexpr UInt64 lzma2 = 0x21;
inline constexpr UInt64 lzma = 0x30101;
inline constexpr UInt64 ppmd = 0x30401;
inline constexpr UInt64 x86 = 0x3030103;
inline constexpr UInt64 bcj2 = 0x303011B;
inline constexpr UInt64 ppc = 0x3030205;
inline constexpr UInt64 ia64 = 0x3030401;
inline constexpr UInt64 arm = 0x3030501;
inline constexpr UInt64 armt = 0x3030701;
inline constexpr UInt64 sparc = 0x3030805;
}  // namespace method_id

// The chains the decoder unpacks: one main coder (Copy, LZMA, LZMA2, PPMd);
// a main coder under a branch converter or delta filter; or three main
// coders feeding the x86 converter that keeps calls and jumps apart (BCJ2).
enum class block_layout { unsupported, single, filtered, bcj2 };

// Block `block`'s coders as the archive's header describes them.
SRes read_block_coders(const CSzAr& ar, std::uint32_t block, CSzFolder& out);
block_layout layout_of(const CSzFolder& f);

// The name 7-Zip gives the method ("LZMA2", "BZip2", "7zAES"), else its id in hex.
std::string method_name(UInt64 id);
// When block `block` cannot be unpacked, the name of the method to blame: the
// first coder the decoder lacks, else the method whose layout it does not take.
std::optional<std::string> unsupported_method(const CSzArEx& db, std::uint32_t block);

// The memory a coder's properties ask for beyond its output: the dictionary
// of LZMA and LZMA2, the model of PPMd; 0 for the others.
std::uint64_t coder_memory(const CSzArEx& db, std::uint32_t block, const CSzCoderInfo& coder);

}  // namespace tessary::install
