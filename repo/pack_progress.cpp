/*
 * Shows how far a growing archive has got by polling its file size: each tick reads the size and
 * the elapsed time and redraws one line on standard error, which the destructor erases.
 */
#include "repo/pack_progress.hpp"

#include <iostream>
#include <system_error>

#include "console/progress_display.hpp"
#include "console/terminal.hpp"

namespace tessary::install::repo {

std::string pack_progress_line(std::string_view name, std::uint64_t bytes, std::chrono::milliseconds elapsed) {
    std::string line = "packing " + std::string(name) + ": " + format_mb(bytes) + " written";
    // Working in double keeps bytes times 1000 from overflowing. 12500000 bytes in 3000 ms give
    // 4166666 bytes per second; at zero elapsed the division is skipped.
    if (elapsed.count() > 0) {
        const auto per_second = static_cast<std::uint64_t>(static_cast<double>(bytes) * 1000.0 /
                                                            static_cast<double>(elapsed.count()));
        line += ", " + format_mb(per_second) + "/s";
    }
    return line;
}

pack_progress::pack_progress(std::filesystem::path archive)
    : archive_(std::move(archive)), enabled_(terminal::is_terminal(terminal::std_stream::error)) {}

pack_progress::~pack_progress() {
    // Carriage return plus the erase sequence leaves an empty line for the next message.
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
}

void pack_progress::tick() {
    if (!enabled_) return;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(archive_, ec);
    if (ec) return;  // 7zz has not created it yet
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // Small packages finish before this and never draw a line.
    if (elapsed < std::chrono::seconds(1)) return;
    std::cerr << "\r" << pack_progress_line(archive_.filename().string(), size, elapsed) << "\033[K" << std::flush;
    drawn_ = true;
}

}  // namespace tessary::install::repo
