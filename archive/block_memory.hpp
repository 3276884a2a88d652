#pragma once
// Memory for decoded solid blocks. A block is decoded whole into one buffer
// that can run to hundreds of megabytes; it is given back to the system when
// it is freed, not kept in the heap.
#include "7zTypes.h"

namespace tessary::install {

// The allocator to hand the decoder for block buffers (and to free them with).
ISzAllocPtr block_allocator();

}  // namespace tessary::install
