/*
 * Loads the list of unpacked archives, edits it and saves it, and tells whether a record is a
 * release of a given package. The find, upsert and erase functions work on the list in memory, so
 * a change reaches the disk only when write_installed saves the whole list. They compare paths as
 * exact text, while is_release_path folds both paths into components first, so two spellings of
 * one directory match there but not in a lookup.
 */
#include "tree/installed_records.hpp"

#include <algorithm>
#include <limits>

#include "common/file_system.hpp"
#include "common/path_parts.hpp"
#include "common/staged_file.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

// Splits off the next whitespace-separated field of `line`.
std::string_view next_field(std::string_view& line) {
    const auto begin = line.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    // With no blank after the field the search gives npos, and min turns that into the rest of the
    // line.
    const auto end = std::min(line.find_first_of(blanks), line.size());
    const auto field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// Lexical components of an archive path with "." and ".." folded.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // A leading separator is kept as a part of its own, so "/a" and "a" stay different.
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) parts.push_back("/");
    for (const std::string_view part : split_path(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the part before it, but one with nothing left to remove is kept:
            // "a/./b/../c" becomes a, c, and "a/../../b" becomes "..", b.
            if (!parts.empty() && parts.back() != ".." && parts.back() != "/") {
                parts.pop_back();
                continue;
            }
            if (!parts.empty() && parts.back() == "/") continue;  // ".." at the root stays there
        }
        parts.push_back(part);
    }
    return parts;
}

// Empty text is refused, and dotted_digits relies on that to turn down "1..2", ".1" and "1.".
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One or more digit groups separated by single dots.
bool dotted_digits(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
        const auto dot = std::min(text.find('.', pos), text.size());
        if (!all_digits(text.substr(pos, dot - pos))) return false;
        if (dot == text.size()) return true;
        pos = dot + 1;
    }
}

}  // namespace

installed_list read_installed(const std::filesystem::path& tree) {
    installed_list list;
    // No ceiling: the installer wrote it, one line per archive. A line ends
    // in LF, or CR LF on Windows, and CR counts as a blank.
    std::string text;
    if (read_whole_file(installed_list_path(tree), std::numeric_limits<std::uint64_t>::max(), text)) return list;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without LF ends at the end of the text; the next start then lies past the
        // size and stops the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view rest = std::string_view(text).substr(at, end - at);
        at = end + 1;
        const auto path = next_field(rest);
        if (path.empty()) continue;
        // Fields after the second are ignored, and a line with only a path gives an empty digest.
        const auto sha256 = next_field(rest);
        list.push_back({std::string(path), std::string(sha256)});
    }
    return list;
}

bool write_installed(const std::filesystem::path& tree, const installed_list& list, std::string& error) {
    const auto target = installed_list_path(tree);
    auto temporary = target;
    temporary += ".tmp";
    std::string text;
    for (const auto& record : list) {
        text += record.path;
        // Without a digest no space is written either, and read_installed turns such a line back
        // into an empty digest.
        if (!record.sha256.empty()) text.append(" ").append(record.sha256);
        text += text_line_end;
    }
    staged_file file(target, temporary);
    // Each step tests true on failure, so the chain stops at the first one that fails and commit
    // runs only after a complete write.
    if (!file.open() && !file.write(text) && !file.commit()) return true;
    error = "cannot write " + path_text(target);
    return false;
}

// The result points into the list, so adding or erasing records can leave it dangling.
const installed_record* find_installed(const installed_list& list, std::string_view path) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.path == path; });
    return it == list.end() ? nullptr : &*it;
}

void upsert_installed(installed_list& list, std::string_view path, std::string_view sha256) {
    // Only the first match is updated; erase_installed, by contrast, removes duplicates as well.
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.path == path; });
    if (it != list.end()) {
        it->sha256 = sha256;
    } else {
        list.push_back({std::string(path), std::string(sha256)});
    }
}

void erase_installed(installed_list& list, std::string_view path) {
    std::erase_if(list, [&](const auto& r) { return r.path == path; });
}

bool is_release_path(std::string_view record_path, std::string_view archive_path,
                     std::string_view package_name) {
    auto record = components(record_path);
    auto archive = components(archive_path);
    if (record.empty()) return false;
    // This views the text of record_path, not the vector, so it stays valid after the pop below.
    const std::string_view file = record.back();
    record.pop_back();
    // Only the directory of archive_path counts. An empty one has no parts, so it matches records
    // with no directory.
    if (!archive.empty()) archive.pop_back();
    if (record != archive) return false;

    constexpr std::string_view suffix = ".7z";
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) return false;
    const std::string prefix = std::string(package_name) + "-";
    // The length test keeps the subtraction below from wrapping when prefix and suffix would
    // overlap in a short name.
    if (file.size() < prefix.size() + suffix.size() || !file.starts_with(prefix)) return false;

    // For package "zlib", "zlib-1.3.1-2.7z" leaves "1.3.1-2", which the last dash splits into
    // version 1.3.1 and revision 2. "zlib-ng-2.1-1.7z" also starts with "zlib-", but leaves
    // "ng-2.1-1", and "ng-2.1" is not dotted digits, so another package's release is not taken for
    // this one.
    const auto tail = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const auto dash = tail.rfind('-');
    // A dash at the front would leave no version, and one at the end no revision.
    if (tail.empty() || dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return false;
    return all_digits(tail.substr(dash + 1)) && dotted_digits(tail.substr(0, dash));
}

}  // namespace tessary::install
