// Block buffers on Windows: the C heap, until large pages are worth the
// privilege they need there.
#ifdef _WIN32

#include "sevenz/block_memory.hpp"

#include <cstdlib>

namespace tessary::install {
namespace {

void* block_alloc(ISzAllocPtr, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void block_free(ISzAllocPtr, void* address) { std::free(address); }

const ISzAlloc allocator = {block_alloc, block_free};

}  // namespace

ISzAllocPtr block_allocator() { return &allocator; }

}  // namespace tessary::install

#endif
