/*
 * Checks that the block allocator returns aligned buffers writable to their last byte on both
 * sides of a size threshold, and that zero sizes and null frees are harmless.
 */
#include "sevenz/block_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace tessary::install {
namespace {

TEST(block_allocator, buffers_either_side_of_the_mapping_threshold_are_whole_and_aligned) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    for (const std::size_t size : {std::size_t{1}, 4 * mib - 65, 4 * mib - 64, 9 * mib + 3}) {
        auto* bytes = static_cast<unsigned char*>(ISzAlloc_Alloc(block_allocator(), size));
        ASSERT_NE(bytes, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 16, 0u) << size;
        // Filling the buffer touches every page, so one shorter than requested would likely crash
        // here.
        std::memset(bytes, 0xA5, size);
        EXPECT_EQ(bytes[size - 1], 0xA5) << size;
        ISzAlloc_Free(block_allocator(), bytes);
    }
    EXPECT_EQ(ISzAlloc_Alloc(block_allocator(), 0), nullptr);
    ISzAlloc_Free(block_allocator(), nullptr);
}

}  // namespace
}  // namespace tessary::install
