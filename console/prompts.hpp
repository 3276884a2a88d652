#pragma once
// The questions asked before anything is changed. Answers are read one line
// at a time; the streams are parameters so the dialogue can be scripted.
#include <iostream>
#include <string>
#include <vector>

#include "index/schema.hpp"

namespace tessary::install {

// "Proceed? [Y/n] ": yes when `assume_yes` (nothing is printed), on an empty
// answer or end of input, or when the answer starts with y or Y.
bool confirm_proceed(bool assume_yes, std::istream& in = std::cin, std::ostream& out = std::cout);

// Lists the VirusTotal detections the index reports for `paths` (in that
// order) and asks "Install these packages anyway? [y/N] "; yes without asking
// when there are none. Only "y" or "yes" in any letter case count as yes;
// end of input is no. --yes does not answer this question.
bool review_virustotal(const std::vector<repository_entry>& entries, const std::vector<std::string>& paths,
                       std::istream& in = std::cin, std::ostream& out = std::cout);

}  // namespace tessary::install
