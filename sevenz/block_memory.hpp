#pragma once
// Memory for decoded solid blocks, and for every other buffer of the
// decoders. A block is decoded whole into one buffer that can run to
// hundreds of megabytes, so where the platform allows it the buffer is
// backed by large pages: far fewer page faults for the same bytes. What it
// holds counts in decoder_memory (counted_allocator.hpp).
#include "7zTypes.h"

namespace tessary::install {

// The allocator to hand the decoder for block buffers (and to free them with).
ISzAllocPtr block_allocator();

}  // namespace tessary::install
