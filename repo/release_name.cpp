/*
 * Checks names and compares versions on the text itself, using ASCII ranges that no locale changes
 * and never converting a group to an integer, so long digit runs cannot overflow.
 */
#include "repo/release_name.hpp"

#include <algorithm>

namespace tessary::install::repo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

status check_package_name(std::string_view name) {
    bool ok = !name.empty() && is_alnum(name.front()) &&
              std::all_of(name.begin(), name.end(), [](char c) {
                  return is_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
              });
    if (!ok) return fail("invalid package name: '" + std::string(name) + "'");
    return {};
}

bool is_release_version(std::string_view version) {
    if (version.empty() || !is_digit(version.front()) || !is_digit(version.back())) return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        char c = version[i];
        if (c == '.') {
            // Reading i + 1 stays in range because the last character is already known to be a
            // digit, so a dot is never last.
            if (version[i + 1] == '.') return false;
        } else if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

std::string release_file_name(std::string_view name, std::string_view version,
                              std::uint64_t revision) {
    return std::string(name) + "-" + std::string(version) + "-" + std::to_string(revision) + ".7z";
}

int compare_versions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        auto take = [](std::string_view& s) {
            std::size_t dot = s.find('.');
            std::string_view part = s.substr(0, dot);
            s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
            // Leading zeros go so that length can stand for magnitude. A group of zeros becomes
            // empty, just like a missing group, which makes "1.0" equal to "1".
            part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
            return part;
        };
        std::string_view pa = take(a), pb = take(b);
        // The longer group is the larger number: 10 beats 9 on length, while 12 against 15 falls
        // to the text comparison.
        if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
        if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace tessary::install::repo
