/*
 * Checks the text of the progress line and when it is drawn. The table feeds fixed states to
 * render_progress_line and compares whole lines, and the later tests drive a progress_display
 * through started, progressed, item_done and finished while cout_capture holds what reaches
 * std::cout. Each line begins with a carriage return, so the captured text is the sequence of
 * redraws one after another.
 */
#include "console/progress_display.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

namespace tessary::install {
namespace {

struct line_case {
    progress_state state;
    const char* line;
};

// The defaults for current and label let a row give just the four counts when the names do not
// matter to it.
progress_state make_state(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint64_t items_done,
                          std::uint64_t items_total, const char* current = "a.7z", const char* label = "Download") {
    progress_state s;
    s.bytes_done = bytes_done;
    s.bytes_total = bytes_total;
    s.items_done = items_done;
    s.items_total = items_total;
    s.current = current;
    s.label = label;
    return s;
}

class progress_lines : public ::testing::TestWithParam<line_case> {};

TEST_P(progress_lines, renders_exactly) { EXPECT_EQ(render_progress_line(GetParam().state), GetParam().line); }

// The bar has 20 cells, and the last filled one is the arrow. 4% fills 20 * 4 / 100 = 0 cells, 5%
// fills one, and 49% fills nine, eight "=" and the arrow. At 105% the arrow would be cell 21, so
// 20 "=" remain.
INSTANTIATE_TEST_SUITE_P(
    table, progress_lines,
    ::testing::Values(
        line_case{make_state(13107200, 26214400, 3, 6, "zlib-1.3.1-2.7z"),
                  "\rDownload [=========>          ] 50%  12.5 MB/25.0 MB  (3/6)  zlib-1.3.1-2.7z"},
        line_case{make_state(4, 100, 0, 1), "\rDownload [                    ] 4%  0.0 MB/0.0 MB  (0/1)  a.7z"},
        line_case{make_state(5, 100, 0, 1), "\rDownload [>                   ] 5%  0.0 MB/0.0 MB  (0/1)  a.7z"},
        line_case{make_state(1572864, 1572864, 1, 1, "a.7z", "Unpack"),
                  "\rUnpack [===================>] 100%  1.5 MB/1.5 MB  (1/1)  a.7z"},
        line_case{make_state(105, 100, 1, 1), "\rDownload [====================] 105%  0.0 MB/0.0 MB  (1/1)  a.7z"},
        // without byte totals the items give the percentage and no MB figures appear
        line_case{make_state(0, 0, 2, 4, "b.7z", "Uninstall"), "\rUninstall [=========>          ] 50%  (2/4)  b.7z"},
        line_case{make_state(0, 0, 0, 0, ""), "\rDownload [                    ] 0%  (0/0)  "},
        // figures near the 64-bit limit must not wrap around
        line_case{make_state(UINT64_MAX / 2, UINT64_MAX, 0, 1),
                  "\rDownload [========>           ] 49%  8796093022208.0 MB/17592186044416.0 MB  (0/1)  a.7z"}));

// The figure is rounded, not cut off: 1048575 is one byte short of a mebibyte and gives 1.0, and
// 104857 / 1048576 is just under 0.1 and gives 0.1.
TEST(format_mb, one_decimal_of_mebibytes) {
    EXPECT_EQ(format_mb(0), "0.0 MB");
    EXPECT_EQ(format_mb(1572864), "1.5 MB");
    EXPECT_EQ(format_mb(1048575), "1.0 MB");
    EXPECT_EQ(format_mb(104857), "0.1 MB");
}

// Captures std::cout for the scope, so the drawn lines can be compared.
class cout_capture {
public:
    cout_capture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~cout_capture() { std::cout.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    // Declared before previous_ because the initializer of previous_ already uses this buffer;
    // swapping the two would hand std::cout a buffer that does not exist yet.
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

TEST(progress_display, draws_each_change_and_ends_with_one_newline) {
    cout_capture out;
    progress_display display("Download");
    // Calls made before started() must draw nothing, not even the closing newline of finished().
    display.progressed("ignored.7z", 1, 2, 3);
    display.item_done("ignored.7z");
    display.finished();
    EXPECT_EQ(out.text(), "");

    // With a byte total of 0 the percentage comes from the items, so one of two done is 50%.
    display.started(2, 0);
    display.item_done("a.7z");
    display.progressed("b.7z", 5, 10, 0);
    display.finished();
    // The second finished() adds no newline, and the late item_done() draws no line.
    display.finished();
    display.item_done("late.7z");
    EXPECT_EQ(out.text(),
              "\rDownload [                    ] 0%  (0/2)  "
              "\rDownload [=========>          ] 50%  (1/2)  a.7z"
              "\rDownload [=========>          ] 50%  (1/2)  b.7z"
              "\n");
}

TEST(progress_display, started_resets_the_counters_and_keeps_the_label) {
    cout_capture out;
    progress_display display("Unpack");
    display.started(3, 300);
    // The numbers are the bytes done and the total of the current archive, then the bytes done
    // overall; item_done() below raises the item count and leaves all three alone.
    display.progressed("a.7z", 50, 100, 150);
    display.item_done("a.7z");
    EXPECT_EQ(display.state.current, "a.7z");
    EXPECT_EQ(display.state.current_done, 50u);
    EXPECT_EQ(display.state.current_total, 100u);
    EXPECT_EQ(display.state.bytes_done, 150u);
    EXPECT_EQ(display.state.items_done, 1u);

    display.started(1, 10);
    EXPECT_EQ(display.state.label, "Unpack");
    EXPECT_EQ(display.state.items_done, 0u);
    EXPECT_EQ(display.state.bytes_done, 0u);
    EXPECT_EQ(display.state.current, "");
    EXPECT_EQ(display.state.items_total, 1u);
    EXPECT_EQ(display.state.bytes_total, 10u);
    // The last carriage return marks the start of the newest line, which cuts off the redraws of
    // the first run.
    EXPECT_EQ(out.text().substr(out.text().rfind('\r')), "\rUnpack [                    ] 0%  0.0 MB/0.0 MB  (0/1)  ");
}

}  // namespace
}  // namespace tessary::install
