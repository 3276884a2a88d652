#pragma once
// An allocator for the decoder that counts what it holds through it and
// refuses what would take it past a limit, so that what an archive declares
// (a header's size, a dictionary) cannot take more memory than allowed.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "7zTypes.h"

namespace tessary::install {

// The vtable must stay the first member: the decoder hands back a pointer to it.
struct counted_allocator {
    explicit counted_allocator(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
    counted_allocator(const counted_allocator&) = delete;
    counted_allocator& operator=(const counted_allocator&) = delete;

    ISzAllocPtr get() const { return &vt; }

    ISzAlloc vt;
    std::uint64_t limit;
    std::size_t live = 0;
    std::size_t peak = 0;
    bool refused = false;  // an allocation was refused for the limit, not for want of memory
};

// All that the decoders of this process hold at once, through whichever of
// their allocators (blocks, dictionaries, parts, headers, look-ahead
// buffers; all of them draw on block_allocator): what shows that a run
// stays within its memory budget.
namespace decoder_memory {
std::uint64_t live();
std::uint64_t peak();
// From now on, the peak counts from what is held now.
void reset_peak();
void add(std::size_t bytes);
void remove(std::size_t bytes);
}  // namespace decoder_memory

}  // namespace tessary::install
