#include "sevenz/counted_allocator.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sevenz/block_memory.hpp"

namespace tessary::install {
namespace {

// Room in front of each allocation for its size; keeps malloc's alignment.
constexpr std::size_t size_header = 16;

std::atomic<std::uint64_t> live_bytes{0};
std::atomic<std::uint64_t> peak_bytes{0};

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
    auto* base = static_cast<unsigned char*>(ISzAlloc_Alloc(block_allocator(), size + size_header));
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
    ISzAlloc_Free(block_allocator(), base);
}

}  // namespace

counted_allocator::counted_allocator(std::uint64_t limit) : vt{counted_alloc, counted_free}, limit(limit) {}

namespace decoder_memory {

std::uint64_t live() { return live_bytes.load(); }
std::uint64_t peak() { return peak_bytes.load(); }
void reset_peak() { peak_bytes.store(live_bytes.load()); }

void add(std::size_t bytes) {
    const std::uint64_t now = live_bytes.fetch_add(bytes) + bytes;
    std::uint64_t seen = peak_bytes.load(std::memory_order_relaxed);
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
    }
}

void remove(std::size_t bytes) { live_bytes.fetch_sub(bytes); }

}  // namespace decoder_memory

}  // namespace tessary::install
