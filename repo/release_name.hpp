#pragma once
// Package names, versions and the NAME-VERSION-REVISION.7z file name that the
// installer recognises as one release of a package when it upgrades.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install::repo {

// Letters, digits and ". _ + -", starting with a letter or digit.
status check_package_name(std::string_view name);

// One or more groups of decimal digits separated by single dots.
bool is_release_version(std::string_view version);

std::string release_file_name(std::string_view name, std::string_view version,
                              std::uint64_t revision);

// Dot-separated numeric comparison ("1.10" after "1.9"); <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tessary::install::repo
