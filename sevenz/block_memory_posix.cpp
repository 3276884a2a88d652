// Block buffers on POSIX systems: large ones are private anonymous mappings
// marked for transparent huge pages.
#ifndef _WIN32

#include "sevenz/block_memory.hpp"
#include "sevenz/counted_allocator.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tessary::install {
namespace {

// A header in front of each buffer records how it was obtained; its size
// keeps the buffer as aligned as malloc's.
constexpr std::size_t header_size = 64;
// Below this, malloc does as well: few pages, and it reuses freed memory.
constexpr std::size_t mapping_threshold = std::size_t{4} << 20;

void* block_alloc(ISzAllocPtr, size_t size) {
    if (size == 0 || size > SIZE_MAX - header_size) return nullptr;
    const std::size_t total = size + header_size;
    void* base = nullptr;
    std::size_t mapped = 0;
    if (total >= mapping_threshold) {
        base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        // Advice only: without huge pages the mapping works the same, just slower.
#ifdef MADV_HUGEPAGE
        ::madvise(base, total, MADV_HUGEPAGE);
#endif
        mapped = total;
    } else {
        base = std::malloc(total);
        if (base == nullptr) return nullptr;
    }
    std::memcpy(base, &mapped, sizeof mapped);
    std::memcpy(static_cast<unsigned char*>(base) + sizeof mapped, &size, sizeof size);
    decoder_memory::add(size);
    return static_cast<unsigned char*>(base) + header_size;
}

void block_free(ISzAllocPtr, void* address) {
    if (address == nullptr) return;
    void* base = static_cast<unsigned char*>(address) - header_size;
    std::size_t mapped = 0;
    std::size_t size = 0;
    std::memcpy(&mapped, base, sizeof mapped);
    std::memcpy(&size, static_cast<unsigned char*>(base) + sizeof mapped, sizeof size);
    decoder_memory::remove(size);
    if (mapped != 0) {
        ::munmap(base, mapped);
    } else {
        std::free(base);
    }
}

const ISzAlloc allocator = {block_alloc, block_free};

}  // namespace

ISzAllocPtr block_allocator() { return &allocator; }

}  // namespace tessary::install

#endif
