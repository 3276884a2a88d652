#pragma once
// The installer runs on Windows, whose file names do not tell letter case
// apart: two paths differing only in case would land on one file.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tessary::install::repo {

// Fails with `message` followed by the first two clashing paths, over both lists.
status check_case_clash(const std::vector<std::string>& first, const std::vector<std::string>& second,
                        const std::string& message);

}  // namespace tessary::install::repo
