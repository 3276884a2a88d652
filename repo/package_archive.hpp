#pragma once
// A package archive as published: its place in the repository, its real size
// and digest, and the metadata files it carries at its top level.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "index/schema.hpp"

namespace tessary::install::repo {

struct package_archive {
    std::string path;  // relative to the repository root, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hex
    // Parsed records; their views point into their own source_text, so a
    // package_archive is kept behind a pointer and never copied.
    meta_info info;
    dep_list deps;
    alldep_list alldeps;
    std::vector<std::string> files;  // the lines of meta-files.txt, as the installer reads them
};

// Checks that an archive path from a metadata file or the command line stays
// inside the repository: relative, "/"-separated, no "." or ".." components.
status check_archive_path(std::string_view path);

// Reads the metadata of repo_dir/path (all four meta- files must be present)
// and hashes the archive.
result<std::unique_ptr<package_archive>> load_package_archive(const std::filesystem::path& repo_dir,
                                                              const std::string& path);

// Paths of every "*.7z" under repo_dir except the index itself and anything
// whose name starts with "." (work in progress), sorted bytewise.
result<std::vector<std::string>> list_repository_archives(const std::filesystem::path& repo_dir);

// Every archive of a repository, by path.
struct repository_contents {
    std::map<std::string, std::unique_ptr<package_archive>, std::less<>> archives;
    const package_archive* find(std::string_view path) const;
};

result<repository_contents> load_repository(const std::filesystem::path& repo_dir);

}  // namespace tessary::install::repo
