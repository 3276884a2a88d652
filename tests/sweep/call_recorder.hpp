#pragma once
// The file seam's call hook that the crash runner installs: it numbers every
// call that can change the disk, writes each down (call_log.hpp) and stops
// the process dead before call `stop`. With `model`, each call is written
// down with what was at its paths, and what a call is about to remove or
// replace is copied into `<log>.saved/`, so that a power loss can be modelled
// afterwards (POSIX only: files are known by inode).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/file_system.hpp"
#include "tests/sweep/call_log.hpp"

namespace tessary::install::sweep {

class call_recorder {
public:
    // 0: never stop.
    call_recorder(const std::filesystem::path& log, std::uint64_t stop, bool model);
    ~call_recorder();
    call_recorder(const call_recorder&) = delete;
    call_recorder& operator=(const call_recorder&) = delete;

    std::error_code operator()(const file_call& call);
    // Writes the count of a run that ended by itself.
    void finish();

private:
    void write(const std::string& line);
    void keep_track(const file_call& call, logged_call& c);

    std::mutex mutex_;
    std::FILE* log_;
    std::filesystem::path saved_;
    std::uint64_t stop_;
    bool model_;
    std::uint64_t seq_ = 0;
    std::uint64_t counted_ = 0;
    // Files this run wrote, by identity, at the name they have now.
    std::unordered_map<std::uint64_t, std::filesystem::path> written_;
};

}  // namespace tessary::install::sweep
