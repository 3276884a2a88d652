#pragma once
// The archives of one run, each opened once: whichever step opens an archive
// first (weighing it, decoding it ahead, writing it) leaves the open reader
// here for the next step, and its unpacked size for weighing. Reading a
// header can take as much as the header limit, so readers left waiting stay
// within an allowance, and within the run's memory budget when there is
// one; past it one is closed and opened again when needed.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sevenz/memory_budget.hpp"
#include "sevenz/open_archive.hpp"

namespace tessary::install {

class opened_archives {
public:
    static constexpr std::uint64_t default_allowance = std::uint64_t{64} << 20;
    explicit opened_archives(std::uint64_t allowance = default_allowance, const archive_limits& limits = {},
                             memory_budget* budget = nullptr);
    opened_archives(const opened_archives&) = delete;
    opened_archives& operator=(const opened_archives&) = delete;

    // The reader of `file`, open: the one left here, else opened now. While
    // another thread opens the same file, waits for it rather than opening
    // it twice. The reader's message when it cannot be opened.
    result<std::unique_ptr<archive_reader>> take(const std::filesystem::path& file);
    // Leaves an open reader of `file` for the next step to take. With
    // `counted`, its memory is in the budget already (in its archive's share).
    void leave(const std::filesystem::path& file, std::unique_ptr<archive_reader> reader, bool counted = false);
    // The unpacked size of the archive's files, known from any opening of it
    // in this run; otherwise it is opened now and its reader left here.
    result<std::uint64_t> unpacked_size(const std::filesystem::path& file);
    // Closes the readers left here, giving their memory back: decoding needs it more.
    void shed();

private:
    struct entry {
        std::unique_ptr<archive_reader> reader;  // left for the next step
        std::uint64_t memory = 0;                // what that reader holds
        std::uint64_t charged = 0;               // of which taken from the budget here
        std::uint64_t size = 0;
        bool sized = false;
        bool opening = false;
        std::string error;  // why it could not be opened: not tried again
    };

    // Leaves `reader` in `e` when the allowance has room (lock held); else
    // the caller closes it.
    bool keep(entry& e, std::unique_ptr<archive_reader>& reader, bool counted = false);
    // Opens `file` with the lock released; `lock` is held on return.
    result<std::unique_ptr<archive_reader>> open(const std::filesystem::path& file, std::unique_lock<std::mutex>& lock);

    const std::uint64_t allowance_;
    const archive_limits limits_;
    memory_budget* const budget_;
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::map<std::filesystem::path, entry> entries_;
    std::uint64_t left_memory_ = 0;  // header memory of the readers left here
};

}  // namespace tessary::install
