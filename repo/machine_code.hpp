#pragma once
// Telling the payload's programs and libraries (PE and ELF files) from the
// rest, and grouping them into blocks that each fit one window: they are a
// few large files, and near-copies of one another compress to little only
// inside one window.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::install::repo {

// Whether the file starts as a PE image ("MZ", and "PE\0\0" where its header
// says) or an ELF file does. Unreadable files are not machine code.
bool is_machine_code(const std::filesystem::path& file);

// The machine code among `files` (relative to `base`), in blocks of at most
// `window` bytes (a larger file alone), filled largest file first: copies of
// a file have its size, and near-copies (a compiler's front ends) sizes
// close to it, so they land in one block. Each block's names stay in the
// order of `files`.
std::vector<std::vector<std::string>> machine_code_blocks(const std::filesystem::path& base,
                                                          const std::vector<std::string>& files,
                                                          std::uint64_t window);

}  // namespace tessary::install::repo
