#include "sevenz/decode_ahead.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace tessary::install {

decode_ahead::decode_ahead(std::vector<std::filesystem::path> files, unsigned threads, std::uint64_t budget,
                           archive_arrivals* arrivals, opened_archives* opened, std::string read_first)
    : decode_ahead(std::make_unique<memory_budget>(budget), nullptr, std::move(files), threads, arrivals, opened,
                   std::move(read_first)) {}

decode_ahead::decode_ahead(std::vector<std::filesystem::path> files, unsigned threads, memory_budget& budget,
                           archive_arrivals* arrivals, opened_archives* opened, std::string read_first)
    : decode_ahead(nullptr, &budget, std::move(files), threads, arrivals, opened, std::move(read_first)) {}

decode_ahead::decode_ahead(std::unique_ptr<memory_budget> own, memory_budget* shared,
                           std::vector<std::filesystem::path> files, unsigned threads, archive_arrivals* arrivals,
                           opened_archives* opened, std::string read_first)
    : own_budget_(std::move(own)),
      budget_(shared != nullptr ? *shared : *own_budget_),
      read_first_(std::move(read_first)),
      threads_(std::max(threads, 1u)),
      spare_(0),
      arrivals_(arrivals),
      opened_(opened) {
    jobs_.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) jobs_[i].file = std::move(files[i]);
    const std::size_t count = std::min<std::size_t>(std::max(threads, 1u), jobs_.size());
    spare_.give(std::max(threads, 1u) - static_cast<unsigned>(count));
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

decode_ahead::~decode_ahead() { stop(); }

void decode_ahead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    budget_.wake();
    // Workers waiting for an archive to arrive.
    if (arrivals_ != nullptr) arrivals_->close();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void decode_ahead::work() {
    // Whether this worker's thread went to the spare threads while it waited
    // (for its archive to arrive, or for room) and could not be taken back:
    // it then decodes on top of them for a while, and gives nothing back when
    // its work is done.
    bool owed = false;
    // Runs `wait`, lending this worker's thread to the blocks under way for
    // as long as it takes when it is going to wait at all.
    const auto lending = [&](bool will_wait, const auto& wait) {
        const bool lend = !owed && will_wait;
        if (lend) spare_.give(1);
        wait();
        if (lend && spare_.take(1) == 0) owed = true;
    };
    std::unique_lock lock(mutex_);
    while (!stopping_ && next_ < jobs_.size()) {
        const std::size_t index = next_++;
        job& task = jobs_[index];
        lock.unlock();
        std::unique_ptr<decoded_archive> archive;
        bool here = true;
        // While its archive is still downloading, its thread helps decode the ones that are in.
        if (arrivals_ != nullptr) lending(!arrivals_->settled(index), [&] { here = arrivals_->wait(index); });
        try {
            if (here && !task.file.empty() && opened_ != nullptr) {
                if (auto reader = opened_->take(task.file)) archive = decoded_archive::open(std::move(*reader));
            } else if (here && !task.file.empty()) {
                if (auto opened = decoded_archive::open(task.file)) archive = std::move(*opened);
            }
        } catch (const std::exception&) {
            // Out of memory for a header: the writer meets the same trouble and reports it.
        }
        lock.lock();
        changed_.wait(lock, [&] { return stopping_ || granted_ == index; });
        if (stopping_) return;
        lock.unlock();
        const std::uint64_t total = budget_.total();
        const std::uint64_t header = archive ? archive->reader().open_memory() : 0;
        const std::uint64_t need = archive ? archive->decoded_size() : 0;
        const bool for_writer = !archive || need > total || archive->better_streamed(read_first_);
        // Decoding a block on several threads holds some more for a while,
        // when the budget has room for it at all.
        const std::uint64_t extra = for_writer ? 0 : archive->decoding_memory(threads_);
        const bool parallel = !for_writer && total - need >= extra;
        // What the writer's decoding of it holds, the header included; all
        // of the budget at most, so that one archive within the limits
        // always gets its turn.
        // An archive the writer decodes on other threads too (a block's parts,
        // several whole blocks, a block ahead of its writing) takes all of
        // it: the more under way, the more threads are kept busy, the
        // workers' own among them once they have nothing left to decode.
        const std::uint64_t writing = !archive ? 0
                                      : decodes_on_threads(archive->reader(), total)
                                          ? total
                                          : writing_memory(archive->reader(), total, true);
        const std::uint64_t hold = std::min(total, for_writer ? writing : header + need + (parallel ? extra : 0));
        // Waiting for room, it lends its thread, and the headers left open
        // for later steps make way.
        bool lent = false;
        const bool granted = budget_.take(hold, [&] { return stopping_.load(); }, [&] {
            if (opened_ != nullptr) opened_->shed();
            if (!owed) spare_.give(1);
            lent = !owed;
        });
        if (lent && spare_.take(1) == 0) owed = true;
        if (!granted) return;
        lock.lock();
        task.held = hold;
        if (for_writer) {
            // The writer decodes it from the same reader, taken once it is left.
            if (archive && opened_ != nullptr) {
                lock.unlock();
                opened_->leave(task.file, archive->release_reader(), true);
                lock.lock();
            }
            task.now = state::for_writer;
            ++granted_;
            changed_.notify_all();
            continue;
        }
        task.now = state::decoding;
        // The writer may take it while it decodes; it stays until released.
        decoded_archive& decoding = *archive;
        task.decoded = std::move(archive);
        ++granted_;
        changed_.notify_all();
        lock.unlock();

        try {
            decoding.decode(
                [&](std::uint64_t decoded) {
                    std::lock_guard progress_lock(mutex_);
                    if (decoded > task.estimate) {
                        task.estimate = decoded;
                        changed_.notify_all();
                    }
                    return !stopping_ && !task.released;
                },
                parallel ? &spare_ : nullptr,
                [&] {
                    {
                        std::lock_guard following_lock(mutex_);
                        task.now = state::following;
                    }
                    changed_.notify_all();
                });
        } catch (const std::bad_alloc&) {
            // The archive fails as a block that cannot be decoded does.
            decoding.fail_undecoded(SZ_ERROR_MEM);
        } catch (const std::exception&) {
            decoding.fail_undecoded(SZ_ERROR_FAIL);
        }

        // The parallel decoders' buffers are freed by now.
        const std::uint64_t done_with = parallel ? extra : 0;
        budget_.give(done_with);
        lock.lock();
        task.held -= done_with;
        task.now = state::ready;
        changed_.notify_all();
    }
    // Nothing left to decode: this thread may help decode a block of another worker or the writer.
    if (!stopping_ && !owed) spare_.give(1);
}

decoded_archive* decode_ahead::take(std::size_t index, const std::function<void(std::uint64_t)>& on_progress) {
    std::unique_lock lock(mutex_);
    job& task = jobs_[index];
    std::uint64_t shown = 0;
    for (;;) {
        if (task.now == state::ready) return task.decoded.get();
        if (task.now == state::following) {
            task.decoded->report_to(on_progress);
            return task.decoded.get();
        }
        if (task.now == state::for_writer) return nullptr;
        if (task.estimate > shown) {
            shown = task.estimate;
            lock.unlock();
            if (on_progress) on_progress(shown);
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
}

void decode_ahead::release(std::size_t index) {
    std::unique_ptr<decoded_archive> done;
    {
        std::unique_lock lock(mutex_);
        job& task = jobs_[index];
        // A writer that stopped early cuts the decoding short, and waits for it.
        task.released = true;
        changed_.wait(lock, [&] { return task.now != state::decoding && task.now != state::following; });
        done = std::move(task.decoded);
    }
    // Unmapping a large block takes a while: not under the lock, and before
    // its bytes go back to the budget.
    done.reset();
    std::uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        held = std::exchange(jobs_[index].held, 0);
    }
    budget_.give(held);
    changed_.notify_all();
}

std::uint64_t decode_ahead::peak_held() const { return budget_.peak(); }

std::uint64_t decode_ahead::share(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return jobs_[index].held;
}

}  // namespace tessary::install
