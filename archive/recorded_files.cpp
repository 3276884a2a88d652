/*
 * Finds which recorded archives list a file that a given set of lines also lists. The first
 * question loads the records' lists and indexes their lines by last name; each incoming line then
 * picks candidates from that index, and only candidates have their full paths resolved and
 * compared. The lists are not reloaded, so an object does not see lists kept after its first
 * question.
 */
#include "archive/recorded_files.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include "archive/file_list.hpp"
#include "common/same_file.hpp"

namespace tessary::install {
namespace {

// The last name of a listed line, from its text alone ('/' and '\' both separate).
std::string last_name(std::string_view line) {
    while (!line.empty() && (line.back() == '/' || line.back() == '\\')) line.remove_suffix(1);
    // Trailing separators are already gone, so "lib/foo/" gives "foo". The result only selects
    // candidates; in_tree and key_of decide.
    const std::size_t cut = line.find_last_of("/\\");
    return name_key(cut == std::string_view::npos ? line : line.substr(cut + 1), native_name_matching);
}

// A short name such as PROGRA~1 can stand for a file whose long name hashes differently, so the
// index alone would miss it.
bool may_be_alias(const std::string& name) {
    return native_name_matching == name_matching::windows && name.find('~') != std::string::npos;
}

// Where a listed line lands, lexically; what lies outside the tree is no one's.
std::optional<std::filesystem::path> in_tree(const std::filesystem::path& tree, const std::string& line) {
    // Going through u8string makes the bytes read as UTF-8. An absolute line replaces `tree` in
    // the join and is then caught by the relative check below.
    std::filesystem::path file =
        (tree / std::filesystem::path(std::u8string(line.begin(), line.end()))).lexically_normal();
    // "lib/" normalises to a path ending in a separator, which has no filename; its parent is the
    // same place without the separator.
    if (!file.has_filename()) file = file.parent_path();
    const std::filesystem::path relative = file.lexically_relative(tree);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return file;
}

}  // namespace

recorded_files::recorded_files(std::filesystem::path tree, installed_list records)
    : tree_(std::move(tree)), records_(std::move(records)) {}

void recorded_files::read_lists() {
    // Set before the loop, so a list that fails to load is not tried again.
    read_ = true;
    lists_.resize(records_.size());
    for (std::size_t r = 0; r < records_.size(); ++r) {
        result<std::vector<std::string>> files = installed_file_list(tree_, records_[r].path, records_[r].sha256);
        if (!files) continue;  // a list that cannot be read claims nothing
        lists_[r] = std::move(files).value();
        for (std::size_t l = 0; l < lists_[r].size(); ++l) {
            const std::string name = last_name(lists_[r][l]);
            if (may_be_alias(name)) {
                aliases_.emplace_back(r, l);
            } else {
                by_name_.emplace(std::hash<std::string>{}(name), std::make_pair(r, l));
            }
        }
    }
}

std::vector<std::string> recorded_files::sharing(const std::vector<std::string>& files) {
    if (records_.empty()) return {};
    if (!read_) read_lists();
    std::vector<bool> shares(records_.size(), false);
    for (const std::string& line : files) {
        // Made once a candidate comes: where the line lands, and what stands for it.
        std::optional<std::optional<std::filesystem::path>> file;
        // `file` above is nested: the outer optional tells whether the line was resolved yet, the
        // inner whether it lies in the tree. Both values are reused for the line's later
        // candidates.
        std::optional<file_key> key;
        const auto check = [&](const std::pair<std::size_t, std::size_t>& theirs) {
            if (shares[theirs.first]) return;
            if (!file) file = in_tree(tree_, line);
            if (!*file) return;
            const std::optional<std::filesystem::path> other = in_tree(tree_, lists_[theirs.first][theirs.second]);
            if (!other) return;
            if (!key) key = key_of(**file);
            if (key_of(*other) == *key) shares[theirs.first] = true;
        };
        const std::string name = last_name(line);
        if (may_be_alias(name)) {
            // An incoming alias may be any file, so every indexed line is a candidate.
            for (const auto& [key, theirs] : by_name_) check(theirs);
        } else {
            const auto [first, last] = by_name_.equal_range(std::hash<std::string>{}(name));
            for (auto at = first; at != last; ++at) check(at->second);
        }
        for (const auto& theirs : aliases_) check(theirs);
    }
    std::vector<std::string> archives;
    for (std::size_t r = 0; r < records_.size(); ++r) {
        if (shares[r]) archives.push_back(records_[r].path);
    }
    return archives;
}

}  // namespace tessary::install
