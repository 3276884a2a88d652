#pragma once
// The single self-overwriting progress line shown while archives are
// downloaded, unpacked or removed: the console's progress observer. Calls
// outside started()..finished() are ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/progress_observer.hpp"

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

class progress_display final : public progress_observer {
public:
    // The word the line starts with ("Download", "Unpack", "Uninstall").
    explicit progress_display(std::string label) : label_(std::move(label)) {}

    progress_state state;
    bool active = false;

    void started(std::uint64_t items_total, std::uint64_t bytes_total) override;
    void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                    std::uint64_t bytes_done) override;
    void item_done(std::string_view item) override;
    void finished() override;

private:
    void draw();

    std::string label_;
};

// n / 1 MiB with one decimal, e.g. "1.5 MB".
std::string format_mb(std::uint64_t bytes);

// The line as drawn for a state, starting with the carriage return.
std::string render_progress_line(const progress_state& state);

}  // namespace tessary::install
