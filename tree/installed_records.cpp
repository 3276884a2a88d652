#include "tree/installed_records.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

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
    const auto end = std::min(line.find_first_of(blanks), line.size());
    const auto field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

}  // namespace

installed_list read_installed(const std::filesystem::path& tree) {
    installed_list list;
    std::ifstream in(installed_list_path(tree));
    if (!in) return list;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        const auto path = next_field(rest);
        if (path.empty()) continue;
        const auto sha256 = next_field(rest);
        list.push_back({std::string(path), std::string(sha256)});
    }
    return list;
}

bool write_installed(const std::filesystem::path& tree, const installed_list& list, std::string& error) {
    const auto target = installed_list_path(tree);
    auto temporary = target;
    temporary += ".tmp";
    const auto failed = [&] {
        error = "cannot write " + path_text(target);
        return false;
    };

    bool written = false;
    {
        std::ofstream out(temporary, std::ios::out | std::ios::trunc);
        if (!out) return failed();
        for (const auto& record : list) {
            out << record.path;
            if (!record.sha256.empty()) out << ' ' << record.sha256;
            out << '\n';
            if (!out) break;
        }
        out.flush();
        out.close();
        written = !out.fail();
    }
    std::error_code ec;
    if (written) {
        std::filesystem::rename(temporary, target, ec);
        if (!ec) return true;
    }
    std::filesystem::remove(temporary, ec);
    return failed();
}

const installed_record* find_installed(const installed_list& list, std::string_view path) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.path == path; });
    return it == list.end() ? nullptr : &*it;
}

void upsert_installed(installed_list& list, std::string_view path, std::string_view sha256) {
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

}  // namespace tessary::install
