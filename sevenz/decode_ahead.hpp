#pragma once
// Decoding the archives of a list on a pool of threads, ahead of one writer
// that takes them strictly in list order. Every archive's memory comes from
// one budget, granted in list order so that the archive the writer waits
// for is never starved by later ones: its header, and either its blocks
// decoded here with the buffers of their parallel decoding, or what the
// writer's own decoding of it will hold. An archive whose blocks alone
// exceed the budget, or that cannot be opened, is left to the writer, which
// decodes it itself one block at a time. When the archives arrive one by one
// (downloads), each is decoded once it has arrived.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sevenz/archive_arrivals.hpp"
#include "sevenz/decoded_archive.hpp"
#include "sevenz/memory_budget.hpp"
#include "sevenz/opened_archives.hpp"

namespace tessary::install {

class decode_ahead {
public:
    // Starts min(threads, files) workers (at least one). An empty path has
    // nothing to decode: the writer finds out why.
    // With `arrivals`, an archive is opened only once it has arrived; one
    // that never does is left to the writer.
    // With `opened`, readers are taken from there, and those of archives left
    // to the writer put back there. `read_first` names the entry the writer
    // reads before any other (decoded_archive::better_streamed).
    decode_ahead(std::vector<std::filesystem::path> files, unsigned threads, memory_budget& budget,
                 archive_arrivals* arrivals = nullptr, opened_archives* opened = nullptr,
                 std::string read_first = {});
    // With a budget of its own of `budget` bytes.
    decode_ahead(std::vector<std::filesystem::path> files, unsigned threads, std::uint64_t budget,
                 archive_arrivals* arrivals = nullptr, opened_archives* opened = nullptr,
                 std::string read_first = {});
    // stop().
    ~decode_ahead();
    decode_ahead(const decode_ahead&) = delete;
    decode_ahead& operator=(const decode_ahead&) = delete;

    // Waits until archive `index` is decoded, calling `on_progress` on this
    // thread whenever its decoding moves on. nullptr: the caller decodes it.
    // An archive with a block handed out as it decodes is given once that
    // block is under way: its entries wait for their bytes, and
    // `on_progress` is then called as they are taken. Archives are taken in
    // order, each once.
    decoded_archive* take(std::size_t index, const std::function<void(std::uint64_t decoded)>& on_progress);
    // The writer is done with archive `index` (once its decoding has ended,
    // cut short if the writer stopped early), its memory freed: its share
    // goes back to the budget.
    void release(std::size_t index);

    // Stops the workers, cancelling decoding under way, and waits for them;
    // closes the arrivals, since nothing waits for them any more.
    void stop();

    // The most of the budget held at one time so far.
    std::uint64_t peak_held() const;
    // After take(index) gave nullptr: the share of the budget the writer's
    // own decoding of archive `index` may hold, until release(index).
    std::uint64_t share(std::size_t index) const;

    // The threads that neither a worker nor the writer runs on: a block may
    // be decoded on them too. A worker's thread joins them once no archive
    // is left for it.
    decode_threads& spare_threads() { return spare_; }

private:
    decode_ahead(std::unique_ptr<memory_budget> own, memory_budget* shared, std::vector<std::filesystem::path> files,
                 unsigned threads, archive_arrivals* arrivals, opened_archives* opened, std::string read_first);

    enum class state { queued, decoding, following, ready, for_writer };
    struct job {
        std::filesystem::path file;
        state now = state::queued;
        std::unique_ptr<decoded_archive> decoded;  // from when it decodes
        std::uint64_t held = 0;  // of the budget, until released
        std::uint64_t estimate = 0;
        bool released = false;  // the writer is done with it: decoding may stop
    };

    void work();

    std::unique_ptr<memory_budget> own_budget_;
    memory_budget& budget_;
    const std::string read_first_;
    const unsigned threads_;
    decode_threads spare_;
    archive_arrivals* const arrivals_;
    opened_archives* const opened_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<job> jobs_;
    std::size_t next_ = 0;     // the next job a worker takes
    std::size_t granted_ = 0;  // jobs before this have their memory granted
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

}  // namespace tessary::install
