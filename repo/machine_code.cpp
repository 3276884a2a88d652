/*
 * Recognises PE and ELF files by their bytes and groups them into blocks by size.
 * machine_code_blocks asks is_machine_code about each file whose size it can read and sorts the
 * hits from large to small. It fills blocks in that order, then restores the caller's order within
 * each block.
 */
#include "repo/machine_code.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace tessary::install::repo {

bool is_machine_code(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 64> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), 4)) return false;
    if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
    if (head[0] != 'M' || head[1] != 'Z') return false;
    // "MZ" alone is two letters any text may start with: a PE image's DOS
    // header points at its "PE\0\0" signature.
    if (!in.read(reinterpret_cast<char*>(head.data()) + 4, 60)) return false;
    // The offset is stored little-endian: hex bytes 80 00 00 00 give 128. The last byte is widened
    // first, since shifting an int by 24 could reach its sign bit.
    const std::uint32_t at = head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 | std::uint32_t{head[0x3F]} << 24;
    std::array<char, 4> signature{};
    in.seekg(at);
    return in.read(signature.data(), 4) && signature == std::array<char, 4>{'P', 'E', '\0', '\0'};
}

std::vector<std::vector<std::string>> machine_code_blocks(const std::filesystem::path& base,
                                                          const std::vector<std::string>& files,
                                                          std::uint64_t window) {
    struct found {
        std::size_t index;  // in `files`
        std::uint64_t size;
    };
    std::vector<found> machine;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path file = base / files[i];
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(file, ec);
        if (!ec && is_machine_code(file)) machine.push_back({i, size});
    }
    std::stable_sort(machine.begin(), machine.end(), [](const found& a, const found& b) { return a.size > b.size; });
    std::vector<std::vector<std::size_t>> blocks;
    std::uint64_t filled = 0;
    for (const found& f : machine) {
        // Only the newest block is tried. With a window of 100, sizes 150, 60, 50 and 30 give
        // {150}, {60}, {50, 30}: 60 + 50 is too much, 50 + 30 fits.
        if (blocks.empty() || (filled != 0 && filled + f.size > window)) {
            blocks.emplace_back();
            filled = 0;
        }
        blocks.back().push_back(f.index);
        filled += f.size;
    }
    std::vector<std::vector<std::string>> named;
    for (std::vector<std::size_t>& block : blocks) {
        // Indexes were added by size; sorting them brings back the order of files.
        std::sort(block.begin(), block.end());
        std::vector<std::string>& names = named.emplace_back();
        for (const std::size_t i : block) names.push_back(files[i]);
    }
    return named;
}

}  // namespace tessary::install::repo
