#pragma once
// The questions asked before anything is changed. Answers are read one line
// at a time; the streams are parameters so the dialogue can be scripted.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::install {

// "Proceed? [Y/n] ": yes when `assume_yes` (nothing is printed), on an empty
// answer or end of input, or when the answer starts with y or Y.
bool confirm_proceed(bool assume_yes, std::istream& in = std::cin, std::ostream& out = std::cout);

// One archive a scanner report flags, with the report's findings.
struct flagged_archive {
    struct detection {
        std::string_view engine;
        std::string_view category;
        std::string_view result;
    };
    std::string_view path;
    std::string_view report_url;  // not shown when empty
    std::vector<detection> detections;
};

// Lists the flagged archives (in that order) under "VirusTotal detections:"
// and asks "Install these packages anyway? [y/N] "; yes without asking when
// there are none. Only "y" or "yes" in any letter case count as yes; end of
// input is no. --yes does not answer this question.
bool review_detections(const std::vector<flagged_archive>& flagged, std::istream& in = std::cin,
                       std::ostream& out = std::cout);

}  // namespace tessary::install
