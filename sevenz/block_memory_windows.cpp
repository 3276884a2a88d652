// Block buffers on Windows: the C heap, until large pages are worth the
// privilege they need there.
#ifdef _WIN32

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sevenz/block_memory.hpp"
#include "sevenz/counted_allocator.hpp"

namespace tessary::install {
namespace {

// Room in front of each buffer for its size; keeps malloc's alignment.
constexpr std::size_t header_size = 16;

void* block_alloc(ISzAllocPtr, size_t size) {
    if (size == 0 || size > SIZE_MAX - header_size) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + header_size));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    decoder_memory::add(size);
    return base + header_size;
}

void block_free(ISzAllocPtr, void* address) {
    if (address == nullptr) return;
    unsigned char* base = static_cast<unsigned char*>(address) - header_size;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    decoder_memory::remove(size);
    std::free(base);
}

const ISzAlloc allocator = {block_alloc, block_free};

}  // namespace

ISzAllocPtr block_allocator() { return &allocator; }

}  // namespace tessary::install

#endif
