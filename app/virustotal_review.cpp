/*
 * Picks out those of the given archives that the index reports detections for and puts them to the
 * user through review_detections, whose answer is returned unchanged. The map holds views and
 * pointers into `entries`, so that vector must not change while the lookups run.
 */
#include "app/virustotal_review.hpp"

#include <string_view>
#include <unordered_map>

#include "console/prompts.hpp"

namespace tessary::install {

bool review_virustotal(const std::vector<repository_entry>& entries, const std::vector<std::string>& paths,
                       std::istream& in, std::ostream& out) {
    // First entry of each path, as everywhere else an archive is looked up.
    std::unordered_map<std::string_view, const repository_entry*> by_path;
    by_path.reserve(entries.size());
    for (const auto& entry : entries) by_path.try_emplace(entry.path.text, &entry);

    std::vector<flagged_archive> flagged;
    for (const auto& path : paths) {
        const auto it = by_path.find(path);
        // A path without an index entry is passed over just like one without detections.
        if (it == by_path.end() || it->second->virustotal.detections.empty()) continue;
        const vt_report& report = it->second->virustotal;
        flagged_archive& archive = flagged.emplace_back();
        archive.path = it->second->path.text;
        archive.report_url = report.url.text;
        for (const vt_detection& d : report.detections) {
            archive.detections.push_back({d.engine.text, d.category.text, d.result.text});
        }
    }
    // Called with an empty list too, when nothing was flagged.
    return review_detections(flagged, in, out);
}

}  // namespace tessary::install
