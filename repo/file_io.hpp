#pragma once
// Whole-file reads and writes, and a scratch directory that removes itself.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessary::install::repo {

result<std::string> read_file(const std::filesystem::path& path);
status write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh directory (mkdtemp) inside `parent`, named ".tessary-repo.XXXXXX" so
// repository scans skip it; removed with its contents when the owner goes.
class scratch_directory {
public:
    static result<scratch_directory> create(const std::filesystem::path& parent);
    scratch_directory(scratch_directory&& other) noexcept;
    scratch_directory& operator=(scratch_directory&&) = delete;
    scratch_directory(const scratch_directory&) = delete;
    ~scratch_directory();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit scratch_directory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Moves `from` over `to` (same file system), replacing any old file.
status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tessary::install::repo
