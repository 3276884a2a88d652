/*
 * Draws a progress line by changing a state and then redrawing the whole line from it. started()
 * resets the state and opens the display, progressed() and item_done() update and redraw it, and
 * finished() ends the line with a newline. Each write to std::cout happens under a
 * console_line_hold, which is told whether the cursor is left on an unfinished line.
 */
#include "console/progress_display.hpp"

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>

#include "common/interrupted_run.hpp"
#include "common/terminal_safe.hpp"

namespace tessary::install {
namespace {

// done * 100 / total without wrapping around for any 64-bit figures; exact
// below 2^64 / 100 bytes, which covers every real batch.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
    // The total must not be zero; render_progress_line checks that before each call. For 150 of
    // 100, whole is 100 and rest is 50, which gives 150.
    const std::uint64_t whole = done / total * 100;
    const std::uint64_t rest = done % total;
    if (rest <= UINT64_MAX / 100) return whole + rest * 100 / total;
    return whole + static_cast<std::uint64_t>(static_cast<long double>(rest) * 100 / total);
}

}  // namespace

std::string format_mb(std::uint64_t bytes) {
    // The classic locale keeps the decimal point a point, whatever the global locale is: 1572864
    // gives "1.5 MB".
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1048576.0 << " MB";
    return text.str();
}

std::string render_progress_line(const progress_state& state) {
    // Bytes are preferred to items, and with both totals at zero the figure stays 0.
    std::uint64_t p = 0;
    if (state.bytes_total > 0) {
        p = percent(state.bytes_done, state.bytes_total);
    } else if (state.items_total > 0) {
        p = percent(state.items_done, state.items_total);
    }
    // Twenty cells of 5% each: 47% gives 9 cells, drawn as eight '=', one '>' and 11 spaces. Above
    // 104% the bar is simply full.
    const std::uint64_t cells = p / 5;

    std::string bar;
    if (cells == 0) {
        bar.assign(20, ' ');
    } else if (cells <= 20) {
        bar.assign(cells - 1, '=');
        bar += '>';
        bar.append(20 - cells, ' ');
    } else {
        bar.assign(20, '=');
    }

    std::string line = "\r" + state.label + " [" + bar + "] " + std::to_string(p) + "%";
    if (state.bytes_total > 0) {
        line += "  " + format_mb(state.bytes_done) + "/" + format_mb(state.bytes_total);
    }
    line += "  (" + std::to_string(state.items_done) + "/" + std::to_string(state.items_total) + ")  ";
    line += terminal_safe(state.current);
    return line;
}

void progress_display::started(std::uint64_t items_total, std::uint64_t bytes_total) {
    active = true;
    // Clears the counts of an earlier batch; the label must then be set again, or it would fall
    // back to the default.
    state = progress_state{};
    state.items_total = items_total;
    state.bytes_total = bytes_total;
    state.label = label_;
    draw();
}

void progress_display::progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                              std::uint64_t bytes_done) {
    if (!active) return;
    state.current = item;
    state.current_done = item_done;
    state.current_total = item_total;
    state.bytes_done = bytes_done;
    draw();
}

void progress_display::item_done(std::string_view item) {
    if (!active) return;
    ++state.items_done;
    state.current = item;
    draw();
}

void progress_display::finished() {
    if (!active) return;
    active = false;
    console_line_hold hold;
    std::cout << '\n' << std::flush;
    hold.line_open(false);
}

void progress_display::draw() {
    console_line_hold hold;
    std::cout << render_progress_line(state) << std::flush;
    hold.line_open(true);
}

}  // namespace tessary::install
