#include "archive/staged_block.hpp"

#include <algorithm>
#include <string>

#include "7zCrc.h"
#include "sevenz/entry_source.hpp"
#include "common/interrupted_run.hpp"
#include "common/path_text.hpp"
#include "tree/temporary_journal.hpp"

namespace tessary::install {
namespace {

constexpr std::filesystem::path::value_type temporary_prefix[] = {'.', 't', 'm', 'p', '.', 0};

constexpr std::size_t longest_name_kept = 200;
// Names tried beside the first choice before giving up on an entry.
constexpr int other_names = 100;

error_text cannot_create(const std::filesystem::path& target) {
    return fail("cannot create output file: " + path_text(target));
}

// The path as the platform may spell the same name: on Windows letter case
// and trailing dots and spaces do not tell names apart. Two paths with one
// key may be one file; two with different keys never are.
std::filesystem::path::string_type spelling_key(const std::filesystem::path& path) {
#ifdef _WIN32
    std::wstring key;
    for (const std::filesystem::path& part : path) {
        std::wstring name = part.native();
        while (!name.empty() && (name.back() == L'.' || name.back() == L' ') && name != L"." && name != L"..")
            name.pop_back();
        for (wchar_t& c : name)
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        key += name;
        key += L'\\';
    }
    return key;
#else
    return path.native();
#endif
}

}  // namespace

staged_block::staged_block(const CSzArEx& db, std::uint32_t folder, temporary_journal* journal)
    : folder_(folder), journal_(journal) {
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
    if (journal_ != nullptr) journal_->clear();
}

staged_block::part* staged_block::find(std::uint32_t index) {
    const auto found = std::lower_bound(parts_.begin(), parts_.end(), index,
                                        [](const part& p, std::uint32_t i) { return p.index < i; });
    return found != parts_.end() && found->index == index ? &*found : nullptr;
}

status staged_block::keep(std::uint32_t index, const std::filesystem::path& target) {
    part* p = find(index);
    if (p == nullptr) return cannot_create(target);
    p->target = target.native();
    targets_.insert(spelling_key(target));
    return {};
}

result<std::filesystem::path> staged_block::free_temporary_name(const part& p) {
    // Entries of one name each get their own temporary; the index tells them apart.
    const std::filesystem::path target = p.target;
    std::filesystem::path name = temporary_prefix;
    // A name near the file system's limit leaves no room for the additions.
    if (target.filename().native().size() <= longest_name_kept) name += target.filename();
    name += ".";
    name += std::to_string(p.index);
    const std::filesystem::path first = target.parent_path() / name;
    for (int other = 0; other <= other_names; ++other) {
        std::filesystem::path candidate = first;
        if (other != 0) {
            candidate += ".";
            candidate += std::to_string(other);
        }
        const auto key = spelling_key(candidate);
        // An entry landing on a temporary would replace it before it is
        // moved into place; a file already there is never the block's to remove.
        if (targets_.contains(key) || temporaries_.contains(key)) continue;
        path_kind kind = path_kind::none;
        if (link_status(candidate, kind) || kind != path_kind::none) continue;
        temporaries_.insert(key);
        return candidate;
    }
    return cannot_create(target);
}

status staged_block::name_temporaries() {
    std::vector<std::filesystem::path> named;
    for (part& p : parts_) {
        if (p.target.empty()) continue;
        result<std::filesystem::path> temporary = free_temporary_name(p);
        if (!temporary) return fail(temporary.error());
        p.temporary = temporary->native();
        named.push_back(std::move(*temporary));
    }
    // On the disk before the first of them exists.
    if (journal_ != nullptr) return journal_->record(named);
    return {};
}

status staged_block::begin(part& p) {
    for (;;) {
        {
            // Created and tracked at once: an interruption in between would
            // miss it and leave it behind.
            interruption_hold hold;
            if (!create_file(p.temporary, creation::exclusive, p.file)) {
                track_temporary(p.temporary);
                p.created = true;
                return {};
            }
        }
        // Something came to stand at the name since it was picked: it is not
        // the block's, so it stays, and the temporary goes elsewhere.
        path_kind kind = path_kind::none;
        if (link_status(p.temporary, kind) || kind == path_kind::none) return cannot_create(p.target);
        result<std::filesystem::path> other = free_temporary_name(p);
        if (!other) return fail(other.error());
        if (journal_ != nullptr) {
            if (status s = journal_->retract(p.temporary); !s) return s;
            if (status s = journal_->record({*other}); !s) return s;
        }
        p.temporary = other->native();
    }
}

status staged_block::end(part& p) {
    // Closed as soon as it is complete: a block may hold many thousands of files.
    if (p.file.close_payload()) return fail("write failed: " + path_text(p.target));
    // Nothing of a closed file is kept: its handle's copy of the name goes.
    p.file = output_file();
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

void staged_block::checksum(std::span<const Byte> bytes) {
    while (crc_at_ < parts_.size()) {
        part& p = parts_[crc_at_];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.size - crc_done_));
        if (!p.target.empty() && p.has_crc && n != 0) p.crc = CrcUpdate(p.crc, bytes.data(), n);
        crc_done_ += n;
        bytes = bytes.subspan(n);
        if (crc_done_ < p.size) break;
        ++crc_at_;
        crc_done_ = 0;
    }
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
    if (p == nullptr || !p->created || p->target != target.native()) return cannot_create(target);
    if (rename_over(p->temporary, p->target)) return cannot_create(p->target);
    untrack_temporary(p->temporary);
    p->created = false;
    return {};
}

}  // namespace tessary::install
