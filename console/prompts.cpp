#include "console/prompts.hpp"

#include <string_view>
#include <unordered_map>

#include "console/highlight.hpp"

namespace tessary::install {

bool confirm_proceed(bool assume_yes, std::istream& in, std::ostream& out) {
    if (assume_yes) return true;
    out << "Proceed? [Y/n] " << std::flush;
    std::string line;
    if (!std::getline(in, line) || line.empty()) return true;
    return line.front() == 'y' || line.front() == 'Y';
}

bool review_virustotal(const std::vector<repository_entry>& entries, const std::vector<std::string>& paths,
                       std::istream& in, std::ostream& out) {
    // First entry of each path, as everywhere else an archive is looked up.
    std::unordered_map<std::string_view, const repository_entry*> by_path;
    by_path.reserve(entries.size());
    for (const auto& entry : entries) by_path.try_emplace(entry.path.text, &entry);

    std::vector<const repository_entry*> flagged;
    for (const auto& path : paths) {
        const auto it = by_path.find(path);
        if (it != by_path.end() && !it->second->virustotal.detections.empty()) flagged.push_back(it->second);
    }
    if (flagged.empty()) return true;

    print_highlighted(out, "VirusTotal detections:");
    out << '\n';
    for (const auto* entry : flagged) {
        out << "  " << entry->path.text << '\n';
        if (!entry->virustotal.url.text.empty()) out << "    " << entry->virustotal.url.text << '\n';
        for (const auto& d : entry->virustotal.detections) {
            out << "    " << d.engine.text << ": " << d.category.text << ' ' << d.result.text << '\n';
        }
    }
    out << "Install these packages anyway? [y/N] " << std::flush;

    std::string line;
    if (!std::getline(in, line)) return false;
    for (auto& c : line) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return line == "y" || line == "yes";
}

}  // namespace tessary::install
