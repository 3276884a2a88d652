/*
 * Asks two questions with opposite defaults: an empty line or end of input means yes to proceeding
 * but no to installing flagged archives. Report texts go through terminal_safe before they are
 * printed.
 */
#include "console/prompts.hpp"

#include "common/terminal_safe.hpp"
#include "console/highlight.hpp"

namespace tessary::install {

bool confirm_proceed(bool assume_yes, std::istream& in, std::ostream& out) {
    if (assume_yes) return true;
    out << "Proceed? [Y/n] " << std::flush;
    std::string line;
    if (!std::getline(in, line) || line.empty()) return true;
    // Just the first character counts, so "yellow" is a yes and " y" is a no.
    return line.front() == 'y' || line.front() == 'Y';
}

bool review_detections(const std::vector<flagged_archive>& flagged, std::istream& in, std::ostream& out) {
    if (flagged.empty()) return true;

    print_highlighted(out, "VirusTotal detections:");
    out << '\n';
    for (const flagged_archive& archive : flagged) {
        out << "  " << terminal_safe(archive.path) << '\n';
        if (!archive.report_url.empty()) out << "    " << terminal_safe(archive.report_url) << '\n';
        for (const auto& d : archive.detections) {
            out << "    " << terminal_safe(d.engine) << ": " << terminal_safe(d.category) << ' ' << terminal_safe(d.result)
                << '\n';
        }
    }
    out << "Install these packages anyway? [y/N] " << std::flush;

    std::string line;
    if (!std::getline(in, line)) return false;
    // Folds ASCII letters without consulting the locale. The whole line is then compared, so "YES"
    // passes but "y " with a trailing space does not.
    for (auto& c : line) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return line == "y" || line == "yes";
}

}  // namespace tessary::install
