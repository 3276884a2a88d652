#include "sevenz/counted_allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessary::install {
namespace {

// Room in front of each allocation for its size; keeps malloc's alignment.
constexpr std::size_t size_header = 16;

counted_allocator* as_counted(ISzAllocPtr self) {
    return reinterpret_cast<counted_allocator*>(const_cast<ISzAlloc*>(self));
}

void* counted_alloc(ISzAllocPtr self, size_t size) {
    counted_allocator* me = as_counted(self);
    if (size > me->limit || me->live > me->limit - size) {
        me->refused = true;
        return nullptr;
    }
    if (size > SIZE_MAX - size_header) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + size_header));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    me->live += size;
    me->peak = std::max(me->peak, me->live);
    return base + size_header;
}

void counted_free(ISzAllocPtr self, void* address) {
    if (address == nullptr) return;
    unsigned char* base = static_cast<unsigned char*>(address) - size_header;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    as_counted(self)->live -= size;
    std::free(base);
}

}  // namespace

counted_allocator::counted_allocator(std::uint64_t limit) : vt{counted_alloc, counted_free}, limit(limit) {}

}  // namespace tessary::install
