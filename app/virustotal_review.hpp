#pragma once
// The scanner question of install and upgrade, over what the index reports.
#include <iostream>
#include <string>
#include <vector>

#include "index/schema.hpp"

namespace tessary::install {

// Asks about the archives among `paths` (in that order) whose first index
// entry lists VirusTotal detections; see review_detections.
bool review_virustotal(const std::vector<repository_entry>& entries, const std::vector<std::string>& paths,
                       std::istream& in = std::cin, std::ostream& out = std::cout);

}  // namespace tessary::install
