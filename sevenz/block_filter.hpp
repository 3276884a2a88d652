#pragma once
// The filters that may follow a block's main coder (delta and the branch
// converters), undone over the decoded bytes in place: all at once, or piece
// by piece as they are decoded.
#include <array>
#include <cstddef>

#include "7zTypes.h"
#include "Bra.h"
#include "Delta.h"

namespace tessary::install {

class block_filter {
public:
    // Whether coder `method` is one of these filters.
    static bool is_filter(UInt64 method);

    // SZ_ERROR_UNSUPPORTED for a method or properties it does not take.
    SRes open(UInt64 method, const Byte* props, unsigned props_size);

    // Undoes the filter over the block's next `size` bytes; how many are
    // done. A branch converter stops short of an instruction that may run on
    // into bytes not given yet: those come again at the front of the next
    // call, and at the block's end stay as they are.
    std::size_t convert(Byte* data, std::size_t size);

private:
    UInt64 method_ = 0;
    UInt32 pc_ = 0;
    unsigned delta_ = 0;
    std::array<Byte, DELTA_STATE_SIZE> delta_state_{};
    UInt32 x86_state_ = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
};

}  // namespace tessary::install
