#pragma once
// HTTPS GET into memory or into files. Each call runs its own event loop on
// the calling thread until every transfer has finished; network, HTTP, file
// and digest failures come back as values. Failures of the TLS context or of
// the event loop itself are thrown.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/download_schedule.hpp"
#include "net/fetch_item.hpp"

namespace tessary::install {

struct http_get_result {
    bool ok = false;
    std::int32_t status = 0;  // 200 on success; else the refused or failed response's status, or 0
    std::string error;        // one line; empty on success
    std::uint64_t bytes = 0;  // body bytes received in the last attempt
};

// Each phase of a connection (name resolution, connect, handshake, request
// and header, each body chunk) must finish within the deadline; a failed
// attempt that may be retried waits first one delay, then the other (at most
// 3 attempts). On top of that a body must arrive at the minimum rate on
// average: by one phase deadline plus its bytes so far divided by the rate,
// counted from its header, so a trickle ends too (0: no such rule).
struct http_timing {
    std::chrono::steady_clock::duration phase_deadline = std::chrono::seconds(30);
    std::chrono::steady_clock::duration first_retry_delay = std::chrono::seconds(1);
    std::chrono::steady_clock::duration second_retry_delay = std::chrono::seconds(2);
    std::uint64_t minimum_rate = 4096;  // bytes per second
};

// On success the body is moved into *out; on failure *out is unchanged. A
// body over `max_body` bytes is refused ("download exceeds N bytes: URL").
http_get_result http_get_to_string(const std::string& url, std::string* out, std::uint64_t max_body,
                                   const http_timing& timing = {});

using http_progress_callback =
    std::function<void(const std::string& name, std::uint64_t done, std::uint64_t total)>;
using http_item_done_callback = std::function<void(const std::string& name)>;

// The most an archive whose size nobody gave may take.
constexpr std::uint64_t default_unsized_download_limit = 4ull << 30;

// Downloads every item to dest_dir / item.path from join_url(base_url, item.path),
// at most `connections` at a time (0 counts as 1), starting items in list
// order, and another beside the first only while the bytes still to come of
// those running are within `arrival_window` (download_schedule). A cached
// file whose digest equals item.sha256 is reused without a request. A body larger than a non-zero item.size is refused, and one of an
// item without a size beyond `unsized_limit`; only an item with a size keeps
// a partial body for a later attempt to continue. The first failure wins:
// nothing further is started, running transfers finish, and that failure is
// returned. An item path that would leave dest_dir is refused before
// anything is requested.
http_get_result http_get_many(const std::vector<fetch_item>& items, std::string_view base_url,
                              const std::filesystem::path& dest_dir, std::uint64_t connections,
                              const http_progress_callback& on_progress,
                              const http_item_done_callback& on_item_done,
                              const http_timing& timing = {},
                              std::uint64_t unsized_limit = default_unsized_download_limit,
                              std::uint64_t arrival_window = default_arrival_window);

}  // namespace tessary::install
