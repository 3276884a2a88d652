#pragma once
// The installer runs on Windows, whose file names do not tell letter case
// apart: two paths differing only in case would land on one file.
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

// Fails with `message` followed by the first two clashing paths, over both lists.
status check_case_clash(const std::vector<std::string>& first, const std::vector<std::string>& second,
                        const std::string& message);

// One archive's listed paths.
struct listed_paths {
    std::string archive;
    const std::vector<std::string>* paths;
};

// Fails when two archives list paths that are one file on Windows (any
// case, trailing dots and spaces dropped) but are spelled differently:
// "archives list one file under two names on Windows: <path> in <archive>,
// <path> in <archive>". The same spelling in two archives is a shared file
// and passes.
status check_windows_spellings(const std::vector<listed_paths>& lists);

}  // namespace tessary::install::repo
