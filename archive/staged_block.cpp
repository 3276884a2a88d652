#include "archive/staged_block.hpp"

#include <algorithm>
#include <string>

#include "7zCrc.h"
#include "archive/entry_source.hpp"
#include "common/interrupted_run.hpp"
#include "common/path_text.hpp"

namespace tessary::install {
namespace {

constexpr std::filesystem::path::value_type temporary_prefix[] = {'.', 't', 'm', 'p', '.', 0};

constexpr std::size_t longest_name_kept = 200;

status cannot_create(const std::filesystem::path& target) {
    return fail("cannot create output file: " + path_text(target));
}

}  // namespace

staged_block::staged_block(const CSzArEx& db, std::uint32_t folder) : folder_(folder) {
    for (UInt32 i = db.FolderToFile[folder]; i < db.FolderToFile[folder + 1]; ++i) {
        if (db.FileToFolder[i] != folder) continue;
        part p;
        p.index = i;
        p.size = db.UnpackPositions[i + 1] - db.UnpackPositions[i];
        p.has_crc = SzBitWithVals_Check(&db.CRCs, i);
        p.expected_crc = p.has_crc ? db.CRCs.Vals[i] : 0;
        p.crc = CRC_INIT_VAL;
        parts_.push_back(std::move(p));
    }
}

staged_block::~staged_block() {
    for (part& p : parts_) {
        if (!p.created) continue;
        (void)p.file.close();
        (void)remove_path(p.temporary);
        untrack_temporary(p.temporary);
    }
}

staged_block::part* staged_block::find(std::uint32_t index) {
    const auto found = std::lower_bound(parts_.begin(), parts_.end(), index,
                                        [](const part& p, std::uint32_t i) { return p.index < i; });
    return found != parts_.end() && found->index == index ? &*found : nullptr;
}

status staged_block::keep(std::uint32_t index, const std::filesystem::path& target) {
    part* p = find(index);
    if (p == nullptr) return cannot_create(target);
    // Entries of one name each get their own temporary; the index tells them apart.
    std::filesystem::path name = temporary_prefix;
    // A name near the file system's limit leaves no room for the additions.
    if (target.filename().native().size() <= longest_name_kept) name += target.filename();
    name += "." + std::to_string(index);
    std::filesystem::path temporary = target.parent_path() / name;
    // An entry landing on another's temporary would be overwritten by it, or
    // overwrite it, before that one is moved into place. Only an entry named
    // like a temporary can.
    if (targets_named_as_temporaries_.contains(temporary.native())) return cannot_create(target);
    if (target.filename().native().starts_with(temporary_prefix)) {
        if (temporaries_.contains(target.native())) return cannot_create(target);
        targets_named_as_temporaries_.insert(target.native());
    }
    temporaries_.insert(temporary.native());
    p->target = target;
    p->temporary = std::move(temporary);
    return {};
}

status staged_block::begin(part& p) {
    // Whatever an interrupted run left under the name goes first; a link
    // there must never be written through.
    if (create_file(p.temporary, creation::exclusive, p.file) &&
        (remove_path(p.temporary) || create_file(p.temporary, creation::exclusive, p.file)))
        return cannot_create(p.target);
    track_temporary(p.temporary);
    p.created = true;
    return {};
}

status staged_block::end(part& p) {
    // Closed as soon as it is complete: a block may hold many thousands of files.
    if (p.file.close_payload()) return fail("write failed: " + path_text(p.target));
    return {};
}

status staged_block::write(std::span<const Byte> bytes) {
    while (at_ < parts_.size()) {
        part& p = parts_[at_];
        const bool kept = !p.target.empty();
        if (kept && !p.created) {
            if (status begun = begin(p); !begun) return begun;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.size - p.written));
        if (kept && n != 0) {
            if (p.file.write(bytes.data(), n)) return fail("write failed: " + path_text(p.target));
            p.crc = CrcUpdate(p.crc, bytes.data(), n);
        }
        p.written += n;
        bytes = bytes.subspan(n);
        if (p.written < p.size) break;
        if (kept) {
            if (status ended = end(p); !ended) return ended;
        }
        ++at_;
    }
    // Bytes beyond the last entry are not the archive's to write.
    return {};
}

status staged_block::check() const {
    for (const part& p : parts_) {
        if (p.written != p.size) return decode_failure(SZ_ERROR_FAIL);
        if (!p.target.empty() && p.has_crc && CRC_GET_DIGEST(p.crc) != p.expected_crc)
            return decode_failure(SZ_ERROR_CRC);
    }
    return {};
}

status staged_block::commit(std::uint32_t index, const std::filesystem::path& target) {
    part* p = find(index);
    if (p == nullptr || !p->created || p->target != target) return cannot_create(target);
    if (rename_over(p->temporary, p->target)) return cannot_create(p->target);
    untrack_temporary(p->temporary);
    p->created = false;
    return {};
}

}  // namespace tessary::install
