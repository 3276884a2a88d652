/*
 * Turns a planned change into one flat run of NUL-ended entries and back, and keeps it at a fixed
 * place in the tree. Position carries the structure: a digest or file entry belongs to the archive
 * or record opened before it, so the order the writer uses is the grammar the reader expects. The
 * reader hands out a change only when an end entry closes the text exactly; at any other outcome
 * the partly filled lists are discarded.
 */
#include "tree/change_journal.hpp"

#include <limits>
#include <string_view>

#include "common/file_system.hpp"
#include "common/path_text.hpp"
#include "common/staged_file.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// Entries are a kind byte, a text and a NUL, which neither archive paths nor
// file lists hold. The journal starts with its own mark and ends with `end`.
constexpr std::string_view mark = "tessary-changes 1";
constexpr char leaving_entry = 'o';
constexpr char file_entry = 'f';
constexpr char arriving_entry = 'i';
constexpr char record_entry = 'r';
constexpr char digest_entry = 's';
constexpr char end_entry = 'e';

void put(std::string& out, char kind, std::string_view text) {
    out += kind;
    out += text;
    out += '\0';
}

}  // namespace

status write_change_journal(const std::filesystem::path& tree, const planned_change& change) {
    std::string text(mark);
    text += '\0';
    for (const leaving_archive& archive : change.leaving) {
        put(text, leaving_entry, archive.archive);
        // Written even when empty, as a bare kind byte and NUL, and ahead of the files. An archive
        // "a.7z" with digest "aa" and file "b" becomes "oa.7z", "saa", "fb", each followed by a
        // NUL.
        put(text, digest_entry, archive.sha256);
        for (const std::string& file : archive.files) put(text, file_entry, file);
    }
    for (const std::string& archive : change.arriving) put(text, arriving_entry, archive);
    for (const installed_record& record : change.records) {
        put(text, record_entry, record.path);
        put(text, digest_entry, record.sha256);
    }
    put(text, end_entry, {});

    const std::filesystem::path target = change_journal_path(tree);
    (void)make_directories(target.parent_path());  // a failure shows when it is written
    staged_file file(target, std::filesystem::path(target) += ".tmp");
    // Each step reports an error as true, so the chain stops at the first failure and commit runs
    // only after a full write.
    if (file.open() || file.write(text) || file.commit()) return fail("cannot write " + path_text(target));
    return {};
}

std::optional<planned_change> read_change_journal(const std::filesystem::path& tree) {
    const std::filesystem::path file = change_journal_path(tree);
    path_kind kind = path_kind::none;
    if (link_status(file, kind) || kind != path_kind::file) return std::nullopt;
    // No ceiling: a run of this installer wrote it.
    std::string text;
    if (read_whole_file(file, std::numeric_limits<std::uint64_t>::max(), text)) return std::nullopt;
    // The mark is 17 bytes, so a NUL must stand at index 17; "tessary-changes 12" fails there. The
    // size check matters because indexing a string at its size also yields a NUL.
    if (!text.starts_with(mark) || text.size() <= mark.size() || text[mark.size()] != '\0') return std::nullopt;

    planned_change change;
    std::string* digest = nullptr;  // what a digest entry belongs to
    std::vector<std::string>* files = nullptr;
    for (std::size_t at = mark.size() + 1, end; at < text.size(); at = end + 1) {
        end = text.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        const char kind_byte = text[at];
        // With "oa.7z" at 18 the NUL is at 23, so the value is 23 - 18 - 1 = 4 characters. For an
        // entry with no kind byte the length wraps and takes the rest of the text, but the NUL
        // read as its kind is refused below.
        std::string value = text.substr(at + 1, end - at - 1);
        switch (kind_byte) {
            case leaving_entry:
                change.leaving.push_back({std::move(value), {}, {}});
                // These point into the vector's last element, which a later push_back may move, so
                // they are set anew after each push.
                digest = &change.leaving.back().sha256;
                files = &change.leaving.back().files;
                break;
            case file_entry:
                if (files == nullptr) return std::nullopt;
                files->push_back(std::move(value));
                break;
            case arriving_entry:
                change.arriving.push_back(std::move(value));
                digest = nullptr;
                files = nullptr;
                break;
            case record_entry:
                change.records.push_back({std::move(value), {}});
                digest = &change.records.back().sha256;
                // Records own no files, so a file entry after one is refused.
                files = nullptr;
                break;
            case digest_entry:
                if (digest == nullptr) return std::nullopt;
                *digest = std::move(value);
                // Cleared so that a second digest in a row is refused.
                digest = nullptr;
                break;
            case end_entry:
                return end + 1 == text.size() ? std::optional<planned_change>(std::move(change)) : std::nullopt;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;  // no end: not written whole
}

void drop_change_journal(const std::filesystem::path& tree) {
    const std::filesystem::path file = change_journal_path(tree);
    path_kind kind = path_kind::none;
    if (link_status(file, kind) || kind == path_kind::none) return;
    // Flushes the directory only after a removal that worked, so that the removal itself reaches
    // the disk.
    if (!remove_path(file)) (void)flush_directory(file.parent_path());
}

}  // namespace tessary::install
