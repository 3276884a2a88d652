/*
 * Judges one tree image against what must hold wherever a run stopped. check_tree reads
 * installed.list first, because the archives it yields decide later whether a new kept file list
 * may still be unfinished. The helpers add their findings as text to one shared vector, so a
 * single call can report several breaches. Other files in the tree matter only where a recorded
 * archive ships them.
 */
#include "tests/sweep/invariant.hpp"

#include <algorithm>
#include <string_view>

namespace tessary::install::sweep {
namespace {

constexpr std::string_view kept_lists = "installed.files/";

// The archive whose kept file list is at `path`; empty for any other path.
std::string kept_list_archive(const std::string& path) {
    // "installed.files/a-1-1.7z.txt" gives "a-1-1.7z": 16 characters of prefix and 4 of ".txt" are
    // taken off.
    if (!path.starts_with(kept_lists) || !path.ends_with(".txt")) return {};
    return path.substr(kept_lists.size(), path.size() - kept_lists.size() - 4);
}

// Written whole or not at all, so each holds what it held before the command
// or what it holds after it, never anything else.
bool replaced_whole(const std::string& path) {
    return path == "index.7z" || path == "index.7z.sig" || path == "packages/.index-made" ||
           !kept_list_archive(path).empty();
}

// The archives installed.list names, in its order.
std::vector<std::string> check_records(const std::string& text, const tree_image& tree,
                                       const invariant_context& context, std::vector<std::string>& breaches) {
    std::vector<std::string> recorded;
    // An empty list is whole and records nothing. Leaving here for a cut list also guards the loop
    // below: with a line end at the very end, each search for one succeeds.
    if (!text.empty() && !text.ends_with(context.line_end)) {
        breaches.push_back("installed.list is cut short (no line end at its end)");
        return recorded;
    }
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find(context.line_end, at);
        const std::string line = text.substr(at, end - at);
        at = end + context.line_end.size();
        const std::size_t space = line.find(' ');
        const std::string archive = line.substr(0, space);
        const auto known = context.archives.find(archive);
        // The missing space must be ruled out before the digest is taken, since npos + 1 wraps to
        // 0 and substr would return the whole line.
        if (known == context.archives.end() || space == std::string::npos ||
            line.substr(space + 1) != known->second.sha256) {
            breaches.push_back("installed.list holds a line that is no record: " + line);
            continue;
        }
        for (const std::string& earlier : recorded) {
            // A repeated archive is reported but still recorded, so a third mention is reported
            // twice, once for each earlier one.
            if (earlier == archive) breaches.push_back("installed.list records twice: " + archive);
        }
        recorded.push_back(archive);
    }
    // Each path must hold this archive's bytes or those of an archive further down the list, hence
    // j starts at i + 1. An earlier archive's bytes do not excuse a later record. The lookups with
    // at() cannot throw, as only known archives were recorded.
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        for (const auto& [path, bytes] : context.archives.at(recorded[i]).files) {
            const auto found = tree.find(path);
            const bool ours = found != tree.end() && found->second.kind == 'f' && found->second.bytes == bytes;
            bool later = false;
            for (std::size_t j = i + 1; !ours && !later && j < recorded.size(); ++j) {
                const auto& theirs = context.archives.at(recorded[j]).files;
                const auto shipped = theirs.find(path);
                later = shipped != theirs.end() && found != tree.end() && found->second.kind == 'f' &&
                        found->second.bytes == shipped->second;
            }
            if (!ours && !later) {
                breaches.push_back("installed.list records " + recorded[i] + " but " + path +
                                   (found == tree.end() ? " is missing" : " holds other bytes"));
            }
        }
    }
    return recorded;
}

// Records of the temporaries journal: a kind byte, a path, a NUL each.
void check_journal(const std::string& text, std::vector<std::string>& breaches) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            breaches.push_back("packages/.journal ends in a record cut short");
            return;
        }
        // end == at + 1 is a kind byte with no path after it. A malformed record does not end the
        // check, as the next one can still be found behind its NUL; a record without a NUL does.
        if ((text[at] != '+' && text[at] != '-') || end == at + 1)
            breaches.push_back("packages/.journal holds a malformed record");
        at = end + 1;
    }
}

}  // namespace

std::vector<std::string> check_tree(const tree_image& tree, const invariant_context& context) {
    std::vector<std::string> breaches;
    std::vector<std::string> recorded;
    // A tree without installed.list is no breach; it counts as one that records nothing.
    if (const auto list = tree.find("installed.list"); list != tree.end()) {
        if (list->second.kind != 'f') {
            breaches.push_back("installed.list is not a file");
        } else {
            recorded = check_records(list->second.bytes, tree, context, breaches);
        }
    }
    for (const auto& [path, entry] : tree) {
        if (path == "packages/.journal") check_journal(entry.bytes, breaches);
        if (!replaced_whole(path)) continue;
        const auto before = context.before.find(path);
        // A new kept list is part of its archive's unpacking until a record names the archive.
        if (const std::string archive = kept_list_archive(path); !archive.empty() && before == context.before.end() &&
            std::find(recorded.begin(), recorded.end(), archive) == recorded.end())
            continue;
        const auto after = context.finished.find(path);
        // A path in neither reference tree has nothing to be compared with and is passed over. For
        // the others, equality with either tree is enough.
        const bool known = before != context.before.end() || after != context.finished.end();
        const bool whole = (before != context.before.end() && before->second == entry) ||
                           (after != context.finished.end() && after->second == entry);
        if (known && !whole) breaches.push_back(path + " is neither as it was nor as the command leaves it");
    }
    return breaches;
}

}  // namespace tessary::install::sweep
