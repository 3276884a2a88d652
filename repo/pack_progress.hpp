#pragma once
// The line `pack` redraws on a terminal while 7zz writes a large archive:
// how much of the archive is written and how fast, from the first second on.
// Silent when standard error is not a terminal.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::install::repo {

// "packing NAME: 12.5 MB written, 4.2 MB/s"; the rate is left out until some
// time has passed.
std::string pack_progress_line(std::string_view name, std::uint64_t bytes, std::chrono::milliseconds elapsed);

class pack_progress {
public:
    // Watches `archive`, which 7zz is writing.
    explicit pack_progress(std::filesystem::path archive);
    pack_progress(const pack_progress&) = delete;
    pack_progress& operator=(const pack_progress&) = delete;
    // Clears the line, if one was drawn.
    ~pack_progress();

    void tick();

private:
    std::filesystem::path archive_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool enabled_;
    bool drawn_ = false;
};

}  // namespace tessary::install::repo
