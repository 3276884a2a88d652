#pragma once
// Publishing the signed index of a repository directory: index.json built
// from every archive's metadata, packed with index-meta.json (when it was made
// and until when it holds) as index.7z and signed as index.7z.sig.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tessary::install::repo {

struct index_request {
    std::filesystem::path repo_dir;
    std::filesystem::path private_key;
    std::string variant;   // "shared" or "static"
    std::string base_url;  // optional; must end with "/"
    // Optional reports: a JSON document shaped like index.json of which only
    // the archives' "path" and "virustotal" members are used.
    std::filesystem::path virustotal_file;
    // Written to index-meta.json: when the index was made, and how long
    // installers may take it for the current one.
    std::chrono::system_clock::time_point made = std::chrono::system_clock::now();
    std::chrono::days valid_for{30};
};

// The number of archives indexed. Nothing is replaced unless every check
// passes; index.7z is moved into place before its signature.
result<std::size_t> publish_index(const index_request& request);

}  // namespace tessary::install::repo
