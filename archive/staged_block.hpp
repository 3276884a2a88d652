#pragma once
// The file entries of one streamed block, written as the block is decoded
// under temporary names beside their destinations, and moved into place one
// by one only once the whole block has decoded and every entry matched its
// CRC: no byte that failed a check ever lands at an entry's path.
// Temporaries not moved into place are removed, by Ctrl-C too.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/open_archive.hpp"
#include "common/file_system.hpp"
#include "common/result.hpp"

namespace tessary::install {

class staged_block {
public:
    staged_block(const CSzArEx& db, std::uint32_t folder);
    ~staged_block();
    staged_block(const staged_block&) = delete;
    staged_block& operator=(const staged_block&) = delete;

    std::uint32_t folder() const { return folder_; }

    // Entry `index` of the block is to land at `target`, whose directory
    // exists; entries not named here are decoded and dropped.
    status keep(std::uint32_t index, const std::filesystem::path& target);
    // The block's next decoded bytes, in order.
    status write(std::span<const Byte> bytes);
    // Once the block is decoded: every entry complete, and every kept one
    // matching its CRC ("SzArEx_Extract failed, code=<n>" otherwise).
    status check() const;
    // Moves entry `index`'s temporary over `target`, replacing a file or
    // link there (never writing through one).
    status commit(std::uint32_t index, const std::filesystem::path& target);

private:
    struct part {
        std::uint32_t index = 0;
        std::uint64_t size = 0;
        std::uint64_t written = 0;
        bool has_crc = false;
        std::uint32_t expected_crc = 0;
        std::uint32_t crc = 0;
        std::filesystem::path target;  // empty: not kept
        std::filesystem::path temporary;
        output_file file;
        bool created = false;
    };

    part* find(std::uint32_t index);
    status begin(part& p);
    status end(part& p);

    std::uint32_t folder_;
    std::vector<part> parts_;  // the block's file entries in order
    std::size_t at_ = 0;       // the part the next bytes belong to
    // For telling an entry named like another's temporary (native paths).
    std::unordered_set<std::filesystem::path::string_type> temporaries_;
    std::unordered_set<std::filesystem::path::string_type> targets_named_as_temporaries_;
};

}  // namespace tessary::install
