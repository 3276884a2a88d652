#pragma once
// How paths appear in messages.
#include <filesystem>
#include <string>

namespace tessary::install {

// Native path text as UTF-8, the form paths take in messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessary::install
