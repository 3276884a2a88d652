#pragma once
// A progress observer for tests: every call is kept with the figures known
// at that point, so engines' progress is checked without drawing anything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress_observer.hpp"

namespace tessary::install::testing {

enum class progress_call { started, progressed, item_done, finished };

struct progress_record {
    progress_call call = progress_call::finished;
    std::string item;              // progressed, item_done: the archive
    std::uint64_t item_done = 0;   // progressed
    std::uint64_t item_total = 0;  // progressed
    std::uint64_t bytes_done = 0;  // the batch's, as last reported
    std::uint64_t items_done = 0;  // item_done calls so far
    std::uint64_t items_total = 0;  // as started
    std::uint64_t bytes_total = 0;  // as started
};

class recording_observer final : public progress_observer {
public:
    std::vector<progress_record> calls;

    // Started and not finished since.
    bool running() const { return running_; }

    void started(std::uint64_t items, std::uint64_t bytes_total) override {
        running_ = true;
        now_ = progress_record{progress_call::started, {}, 0, 0, 0, 0, items, bytes_total};
        calls.push_back(now_);
    }
    void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                    std::uint64_t bytes_done) override {
        now_.call = progress_call::progressed;
        now_.item = item;
        now_.item_done = item_done;
        now_.item_total = item_total;
        now_.bytes_done = bytes_done;
        calls.push_back(now_);
    }
    void item_done(std::string_view item) override {
        now_.call = progress_call::item_done;
        now_.item = item;
        ++now_.items_done;
        calls.push_back(now_);
    }
    void finished() override {
        running_ = false;
        now_.call = progress_call::finished;
        calls.push_back(now_);
    }

private:
    progress_record now_;
    bool running_ = false;
};

}  // namespace tessary::install::testing
