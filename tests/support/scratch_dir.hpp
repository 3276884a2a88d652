#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner goes out of scope.
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::install::testing {

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Whole file as bytes (binary mode); empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tessary::install::testing
