/*
 * Writes a finished plan, or the message of a failed one, to a stream the caller chooses. Nothing
 * is computed here except the exit status, and the figures are printed as the report holds them.
 */
#include "index/plan_report.hpp"

#include "common/terminal_safe.hpp"
#include "maplume/write.hpp"

namespace tessary::install {

void print_plan_text(const plan_report& report, std::ostream& out) {
    if (!report.install_order.empty()) {
        out << "Install order:" << std::endl;
        // Archive paths and package names go through terminal_safe before they reach the terminal,
        // so a new line that prints such text needs it too.
        for (const auto& path : report.install_order) out << "  " << terminal_safe(path) << std::endl;
        out << std::endl;
    }
    out << "Root:         " << report.root_path << std::endl;
    out << "Tree:         " << report.tree << "  (" << report.tree_path << ")" << std::endl;
    out << "Package:      " << terminal_safe(report.package_name) << std::endl;
    out << "Root archive: " << terminal_safe(report.root_archive) << "  " << report.root_archive_size << " bytes" << std::endl;
    out << "Deps total:   " << report.deps_total_size << " bytes" << std::endl;
    out << "Cached:       " << report.cache_hit_bytes << " bytes" << std::endl;
    out << "To download:  ";
    if (report.to_download_count == 0) {
        out << "0 (all cached)" << std::endl;
    } else {
        out << report.to_download_count << " archives, " << report.to_download_bytes << " bytes" << std::endl;
    }
}

void print_plan_json(const plan_report& report, std::ostream& out) {
    out << maplume::to_json(report) << '\n' << std::flush;
}

int print_plan_error(std::string_view message, std::ostream& err) {
    err << (message.empty() ? std::string_view("plan failed") : message) << '\n' << std::flush;
    // The status is chosen from the wording: "dependency cycle detected" contains "cycle" and
    // gives 11. Rewording dep_cycle_error would change the exit status without any compile error.
    return message.find("cycle") != std::string_view::npos ? 11 : 1;
}

}  // namespace tessary::install
