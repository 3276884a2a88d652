#pragma once
// One file to download into the package cache, and the outcome of a fetcher
// operation.
#include <cstdint>
#include <string>

namespace tessary::install {

struct fetch_item {
    std::string path;    // relative to the base URL and to the cache, '/'-separated UTF-8
    std::string sha256;  // lowercase hex; empty: no check and no reuse of a cached copy
    std::uint64_t size = 0;  // progress totals and the body's ceiling; 0 when unknown
};

struct fetch_status {
    bool ok = true;
    std::string error;  // empty when ok
};

}  // namespace tessary::install
