/*
 * Shares open archive readers between threads, keyed by path. Everything that changes is guarded
 * by mutex_: a file's entry goes from opening to either an error or a known size, and can hold one
 * waiting reader. Opening runs with the mutex released, and opened_ wakes waiting threads when an
 * opening ends or a reader is left. The memory of waiting readers is counted in left_memory_ and,
 * when there is a budget, may be charged to that too.
 */
#include "sevenz/opened_archives.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessary::install {

opened_archives::opened_archives(std::uint64_t allowance, const archive_limits& limits, memory_budget* budget)
    : allowance_(allowance), limits_(limits), budget_(budget) {}

result<std::unique_ptr<archive_reader>> opened_archives::open(const std::filesystem::path& file,
                                                              std::unique_lock<std::mutex>& lock) {
    // Set before the lock is released, so other threads asking for this file wait instead of
    // opening it too.
    entries_[file].opening = true;
    lock.unlock();
    status opened;
    std::unique_ptr<archive_reader> reader;
    try {
        reader = std::make_unique<archive_reader>(limits_);
        opened = reader->open_file(file);
        if (opened) opened = reader->open_archive();
    } catch (...) {
        // Without this, waiting threads would sleep on. No error is recorded, so a later call
        // tries the file again.
        lock.lock();
        entries_[file].opening = false;
        opened_.notify_all();
        throw;
    }
    lock.lock();
    entry& e = entries_[file];
    e.opening = false;
    opened_.notify_all();
    if (!opened) {
        e.error = opened.error();
        return fail(opened.error());
    }
    e.size = reader->total_unpacked_size();
    e.sized = true;
    return reader;
}

result<std::unique_ptr<archive_reader>> opened_archives::take(const std::filesystem::path& file) {
    std::unique_lock lock(mutex_);
    for (;;) {
        entry& e = entries_[file];
        if (!e.error.empty()) return fail(e.error);
        if (e.reader) {
            // The counts cover waiting readers only, so both end when the reader is handed over.
            left_memory_ -= std::exchange(e.memory, 0);
            if (budget_ != nullptr) budget_->give(std::exchange(e.charged, 0));
            return std::move(e.reader);
        }
        if (!e.opening) return open(file, lock);
        opened_.wait(lock);
    }
}

bool opened_archives::keep(entry& e, std::unique_ptr<archive_reader>& reader, bool counted) {
    const std::uint64_t memory = reader->open_memory();
    // The min keeps the subtraction from wrapping. With 64 MiB allowed and 60 MiB waiting, a
    // reader of 5 MiB is refused and stays with the caller.
    if (e.reader || memory > allowance_ - std::min(allowance_, left_memory_)) return false;
    const bool charge = budget_ != nullptr && !counted;
    // The last check, so a refusal has taken nothing that must be given back.
    if (charge && !budget_->try_take(memory)) return false;
    left_memory_ += memory;
    e.memory = memory;
    e.charged = charge ? memory : 0;
    e.reader = std::move(reader);
    opened_.notify_all();
    return true;
}

void opened_archives::leave(const std::filesystem::path& file, std::unique_ptr<archive_reader> reader,
                            bool counted) {
    std::unique_lock lock(mutex_);
    if (keep(entries_[file], reader, counted)) return;
    lock.unlock();  // closed here, without the lock; opened again when it is needed
}

void opened_archives::shed() {
    std::vector<std::unique_ptr<archive_reader>> closing;
    std::uint64_t freed = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& [file, e] : entries_) {
            // A reader whose archive's share counts it is waiting for its writer.
            if (!e.reader || e.charged == 0) continue;
            closing.push_back(std::move(e.reader));
            left_memory_ -= std::exchange(e.memory, 0);
            freed += std::exchange(e.charged, 0);
        }
    }
    // Closed without the lock, and only then given back.
    closing.clear();
    if (budget_ != nullptr) budget_->give(freed);
}

result<std::uint64_t> opened_archives::unpacked_size(const std::filesystem::path& file) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const entry& e = entries_[file];
        if (!e.error.empty()) return fail(e.error);
        if (e.sized) return e.size;
        if (!e.opening) break;
        opened_.wait(lock);
    }
    result<std::unique_ptr<archive_reader>> reader = open(file, lock);
    if (!reader) return fail(reader.error());
    // Left under the same lock that ended the opening, so a thread waiting
    // for it takes this reader instead of opening the archive again.
    const std::uint64_t size = entries_[file].size;
    // A refused reader is closed on return; unlocking first keeps that from holding up other
    // threads.
    if (!keep(entries_[file], *reader)) lock.unlock();
    return size;
}

}  // namespace tessary::install
