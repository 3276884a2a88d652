#include "index/installed_release.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/path_parts.hpp"

namespace tessary::install {
namespace {

// Lexical components of an archive path with "." and ".." folded.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) parts.push_back("/");
    for (const std::string_view part : split_path(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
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

const installed_record* find_installed_for(const installed_list& list, const repository_entry& entry) {
    if (const auto* exact = find_installed(list, entry.path.text)) return exact;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const auto& r) { return is_release_of(r.path, entry); });
    return it == list.end() ? nullptr : &*it;
}

bool is_release_of(std::string_view record_path, const repository_entry& entry) {
    auto record = components(record_path);
    auto archive = components(entry.path.text);
    if (record.empty()) return false;
    const std::string_view file = record.back();
    record.pop_back();
    if (!archive.empty()) archive.pop_back();
    if (record != archive) return false;

    constexpr std::string_view suffix = ".7z";
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) return false;
    const std::string prefix = std::string(entry.name.text) + "-";
    if (file.size() < prefix.size() + suffix.size() || !file.starts_with(prefix)) return false;

    const auto tail = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const auto dash = tail.rfind('-');
    if (tail.empty() || dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return false;
    return all_digits(tail.substr(dash + 1)) && dotted_digits(tail.substr(0, dash));
}

}  // namespace tessary::install
