#pragma once
// The single self-overwriting progress line shown while archives are
// downloaded, unpacked or removed. Updates outside start()..finish() are ignored.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessary::install {

struct progress_state {
    std::string current;
    std::uint64_t current_done = 0;
    std::uint64_t current_total = 0;
    std::uint64_t items_done = 0;
    std::uint64_t items_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::string label = "Download";
};

class progress_display {
public:
    // When set, every redraw hands the state here instead of drawing.
    std::function<void(const progress_state&)> observer;
    progress_state state;
    bool active = false;

    // An empty label means "Download".
    void start(std::uint64_t items_total, std::uint64_t bytes_total, std::string_view label = {});
    void update(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                std::uint64_t bytes_done);
    void item_done(std::string_view item);
    void finish();

private:
    void draw();
};

// n / 1 MiB with one decimal, e.g. "1.5 MB".
std::string format_mb(std::uint64_t bytes);

// The line as drawn for a state, starting with the carriage return.
std::string render_progress_line(const progress_state& state);

}  // namespace tessary::install
