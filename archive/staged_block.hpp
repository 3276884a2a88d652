#pragma once
// The file entries of one streamed block, written as the block is decoded
// under temporary names beside their destinations, and moved into place one
// by one only once the whole block has decoded and every entry matched its
// CRC: no byte that failed a check ever lands at an entry's path.
// Temporaries not moved into place are removed, by Ctrl-C too; a journal
// names them for the next run in case this one dies without tidying up.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "sevenz/open_archive.hpp"
#include "common/file_system.hpp"
#include "common/result.hpp"

namespace tessary::install {

class temporary_journal;

class staged_block {
public:
    // `journal` (may be null) is where temporaries are written down before
    // they are created; it is cleared once the block's temporaries are gone.
    staged_block(const CSzArEx& db, std::uint32_t folder, temporary_journal* journal = nullptr);
    ~staged_block();
    staged_block(const staged_block&) = delete;
    staged_block& operator=(const staged_block&) = delete;

    std::uint32_t folder() const { return folder_; }

    // Entry `index` of the block is to land at `target`, whose directory
    // exists; entries not named here are decoded and dropped.
    status keep(std::uint32_t index, const std::filesystem::path& target);
    // Once every entry to keep is named, before the first write: picks for
    // each a temporary name where nothing stands and that no entry of the
    // block lands on, and writes them down in the journal.
    status name_temporaries();
    // The block's next decoded bytes, in order, written out.
    status write(std::span<const Byte> bytes);
    // The same bytes, in order, for the kept entries' CRCs; may run on
    // another thread than write, ahead of it, never at the same time as check.
    void checksum(std::span<const Byte> bytes);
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
        // Kept as text: a block may hold a hundred thousand entries, and a
        // path keeps every component of itself besides.
        std::filesystem::path::string_type target;  // empty: not kept
        std::filesystem::path::string_type temporary;
        output_file file;
        bool created = false;
    };

    part* find(std::uint32_t index);
    // A name beside the part's target where nothing stands, not used by
    // another part and not landed on by an entry of the block.
    result<std::filesystem::path> free_temporary_name(const part& p);
    status begin(part& p);
    status end(part& p);

    std::uint32_t folder_;
    temporary_journal* journal_;
    std::vector<part> parts_;  // the block's file entries in order
    std::size_t at_ = 0;       // the part the next bytes belong to
    std::size_t crc_at_ = 0;   // the part the next checksummed bytes belong to
    std::uint64_t crc_done_ = 0;  // of that part's bytes, checksummed
    // The targets and temporaries, as the platform may spell them alike.
    std::unordered_set<std::filesystem::path::string_type> targets_;
    std::unordered_set<std::filesystem::path::string_type> temporaries_;
};

}  // namespace tessary::install
