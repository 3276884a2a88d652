#pragma once
// What a batch operation on archives (downloading, unpacking or removing them
// one after the other) reports as it goes, for whoever shows it. The calls
// come in order: started, then progressed and item_done any number of times,
// then finished on every way out, failures included. An empty batch reports
// nothing.
#include <cstdint>
#include <string_view>

namespace tessary::install {

class progress_observer {
public:
    // `items` archives weighing `bytes_total` bytes together (0 when unknown).
    virtual void started(std::uint64_t items, std::uint64_t bytes_total) = 0;
    // The archive being worked on, its figures, and the batch's bytes done.
    virtual void progressed(std::string_view item, std::uint64_t item_done, std::uint64_t item_total,
                            std::uint64_t bytes_done) = 0;
    virtual void item_done(std::string_view item) = 0;
    virtual void finished() = 0;

protected:
    ~progress_observer() = default;
};

}  // namespace tessary::install
