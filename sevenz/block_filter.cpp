/*
 * Undoes a delta or branch filter in place, over a whole block or successive pieces of it. After
 * open has accepted the method and its properties, convert carries the position and filter state
 * from call to call, so pieces must come in order. Use a new object for each block, since open
 * does not reset the position or the x86 state.
 */
#include "sevenz/block_filter.hpp"

namespace tessary::install {
namespace {

constexpr UInt64 method_delta = 3;
constexpr UInt64 method_x86 = 0x3030103;
constexpr UInt64 method_ppc = 0x3030205;
constexpr UInt64 method_ia64 = 0x3030401;
constexpr UInt64 method_arm = 0x3030501;
constexpr UInt64 method_armt = 0x3030701;
constexpr UInt64 method_arm64 = 0xa;
constexpr UInt64 method_sparc = 0x3030805;
constexpr UInt64 method_riscv = 0xb;

UInt32 read_le32(const Byte* p) {
    return UInt32{p[0]} | (UInt32{p[1]} << 8) | (UInt32{p[2]} << 16) | (UInt32{p[3]} << 24);
}

}  // namespace

// A method added here also needs a case in convert, whose default converts nothing and returns 0.
bool block_filter::is_filter(UInt64 method) {
    switch (method) {
        case method_delta: case method_x86: case method_ppc: case method_ia64: case method_sparc:
        case method_arm: case method_armt: case method_arm64: case method_riscv:
            return true;
        default:
            return false;
    }
}

SRes block_filter::open(UInt64 method, const Byte* props, unsigned props_size) {
    if (!is_filter(method)) return SZ_ERROR_UNSUPPORTED;
    method_ = method;
    Delta_Init(delta_state_.data());
    if (method == method_delta) {
        if (props_size != 1) return SZ_ERROR_UNSUPPORTED;
        // The property byte holds the distance less one: 0 means 1 and 255 means 256.
        delta_ = unsigned{props[0]} + 1;
    } else if (method == method_arm64 || method == method_riscv) {
        // These two may start at another address than 0.
        if (props_size == 4) {
            pc_ = read_le32(props);
            // The start must be aligned as instructions are, to 4 bytes on ARM64 and 2 on RISC-V:
            // 0x1002 passes only for RISC-V.
            if ((pc_ & (method == method_arm64 ? 3u : 1u)) != 0) return SZ_ERROR_UNSUPPORTED;
        } else if (props_size != 0) {
            return SZ_ERROR_UNSUPPORTED;
        }
    } else if (props_size != 0) {
        return SZ_ERROR_UNSUPPORTED;
    }
    return SZ_OK;
}

std::size_t block_filter::convert(Byte* data, std::size_t size) {
    Byte* end = data;
    switch (method_) {
        // Delta handles any number of bytes and needs no address, so it returns early with
        // everything done.
        case method_delta: Delta_Decode(delta_state_.data(), delta_, data, size); return size;
        case method_x86: end = z7_BranchConvSt_X86_Dec(data, size, pc_, &x86_state_); break;
        case method_ppc: end = z7_BranchConv_PPC_Dec(data, size, pc_); break;
        case method_ia64: end = z7_BranchConv_IA64_Dec(data, size, pc_); break;
        case method_sparc: end = z7_BranchConv_SPARC_Dec(data, size, pc_); break;
        case method_arm: end = z7_BranchConv_ARM_Dec(data, size, pc_); break;
        case method_armt: end = z7_BranchConv_ARMT_Dec(data, size, pc_); break;
        case method_arm64: end = z7_BranchConv_ARM64_Dec(data, size, pc_); break;
        case method_riscv: end = z7_BranchConv_RISCV_Dec(data, size, pc_); break;
        default: break;
    }
    const auto done = static_cast<std::size_t>(end - data);
    // Advances by the bytes converted, not those given, because the rest come again: if 1000 of
    // 1002 are done, the next call starts at the 2 left over.
    pc_ += static_cast<UInt32>(done);
    return done;
}

}  // namespace tessary::install
