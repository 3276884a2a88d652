#pragma once
// Which download starts next. Items start in list order, at most
// `connections` at once. Beyond the first, another starts only while the
// bytes still to come of the running downloads are within the window: large
// archives then arrive one after the other, in list order, each ready to be
// unpacked while the next downloads, instead of all together at the end of
// a link they shared. The next one starts while the last `window` bytes of
// the running one still arrive, so its request, its new connection and that
// connection's slow start overlap them and the link stays busy. Small items
// barely fill the window: as many run at once as there are connections.
// Single-threaded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessary::install {

// Enough at the rates where the link, rather than unpacking, bounds an
// install, for one round trip and a new connection's slow start.
constexpr std::uint64_t default_arrival_window = 16ull << 20;

class download_schedule {
public:
    // `sizes`: each item's size, 0 when unknown (such an item counts only
    // what its answer announces). 0 connections count as 1.
    download_schedule(std::vector<std::uint64_t> sizes, std::uint64_t connections,
                      std::uint64_t window = default_arrival_window);

    // The item to start now, counted as running from here on; none when
    // every item has started, every connection is busy or the window is full.
    std::optional<std::size_t> next();
    // A running item has `done` bytes of its body, of `total` (0: unknown);
    // `done` counts the bytes a resumed download continues.
    void progressed(std::size_t item, std::uint64_t done, std::uint64_t total);
    // A running item needs its connection no more: its body is in, or it failed.
    void ended(std::size_t item);

    std::uint64_t to_come() const { return to_come_; }
    std::size_t running() const { return running_; }

private:
    std::vector<std::uint64_t> sizes_;
    std::vector<std::uint64_t> remaining_;  // of each running item
    std::uint64_t connections_;
    std::uint64_t window_;
    std::size_t next_ = 0;
    std::size_t running_ = 0;
    std::uint64_t to_come_ = 0;  // the sum of remaining_
};

}  // namespace tessary::install
