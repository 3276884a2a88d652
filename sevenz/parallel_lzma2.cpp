#include "sevenz/parallel_lzma2.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Lzma2Dec.h"

namespace tessary::install {
namespace {

// Decoding checks between steps of this many output bytes whether to go on,
// and packed bytes are read in pieces of this size, so that a read watch
// sees the reading move.
constexpr std::size_t decode_step = std::size_t{1} << 20;
constexpr std::size_t read_piece = std::size_t{1} << 20;
constexpr std::size_t none = SIZE_MAX;

}  // namespace

struct parallel_lzma2::state {
    enum class stage { unread, queued, decoding, done };
    struct part_state {
        stage now = stage::unread;
        Byte* packed = nullptr;  // with an end mark of its own unless it is the last part
        std::size_t packed_size = 0;
        Byte* output = nullptr;  // in_parts: its own buffer
        SRes result = SZ_OK;
    };
    // A decoder with its tables, used by one thread.
    struct slot {
        CLzma2Dec dec;
        bool made = false;
    };

    state(const lzma2_stream& s, packed_reader r, std::vector<lzma2_part> p, decode_threads& t, unsigned most,
          std::uint64_t held, output m, ISzAllocPtr a)
        : stream(s), raw(std::move(r)), parts(std::move(p)), threads(t), most_threads(most), most_held(held), mode(m),
          alloc(a), states(parts.size()) {
        slots.reserve(most);
        helpers.reserve(most);
        // So that putting a buffer aside never allocates.
        spare_packed.reserve(parts.size());
        spare_output.reserve(parts.size());
        unfreed.reserve(parts.size());
        for (const lzma2_part& part : parts) {
            packed_capacity = std::max(packed_capacity, static_cast<std::size_t>(part.packed_size + 1));
            output_capacity = std::max(output_capacity, static_cast<std::size_t>(part.unpacked_size));
        }
    }
    ~state();

    bool add_slot();
    bool add_helper();
    void help(slot& mine);
    template <class Ready>
    void pump(std::unique_lock<std::mutex>& lock, const Ready& ready);
    SRes read_part(std::size_t index);
    SRes tell_watch(std::unique_lock<std::mutex>& lock);
    SRes decode_part(slot& with, std::size_t index);
    void settle(std::size_t index, SRes result);
    void free_packed(part_state& part);
    Byte* reuse_or_allocate(std::vector<Byte*>& spare, std::size_t capacity);
    bool reading_on() const {
        return read_next < parts.size() && read_error == SZ_OK && cancelled == SZ_OK && failed_at.load() == none;
    }
    std::size_t window() const { return static_cast<std::size_t>(std::min<std::uint64_t>(helpers.size() + 2, most_held)); }

    const lzma2_stream stream;
    const packed_reader raw;  // within the packed stream
    const std::vector<lzma2_part> parts;
    decode_threads& threads;
    const unsigned most_threads;
    const std::uint64_t most_held;  // parts whose buffers fit in the memory given
    const output mode;
    ISzAllocPtr alloc;
    Byte* out = nullptr;  // into_buffer
    // Buffers of parts done with, for the parts still to be read: memory
    // touched once instead of fresh pages for every part. Each holds the
    // largest part, so any part fits; used on the calling thread only.
    std::size_t packed_capacity = 0;
    std::size_t output_capacity = 0;  // in_parts
    std::vector<Byte*> spare_packed;
    std::vector<Byte*> spare_output;
    std::vector<std::size_t> unfreed;  // parts read whose packed bytes are still held

    std::vector<std::unique_ptr<slot>> slots;  // [0] is the calling thread's
    std::vector<part_state> states;
    unsigned taken = 0;  // helper threads held from `threads`

    std::mutex mutex;
    std::condition_variable work;  // helpers wait for queued parts
    std::condition_variable done;  // the calling thread waits for decoded parts
    std::size_t read_next = 0;     // parts before this are read
    SRes read_error = SZ_OK;       // reading part read_next failed
    std::size_t take_next = 0;     // parts from here to read_next are queued
    std::size_t finished = 0;      // parts decoded, well or not
    std::size_t handed = 0;        // in_parts: parts handed out
    std::size_t watched = 0;       // parts before this are decoded and told to the watch
    std::size_t held = 0;          // parts read whose buffers are still held
    SRes stopped = SZ_OK;          // in_parts: the failure already reported
    SRes cancelled = SZ_OK;        // the watch said to stop
    bool stopping = false;
    std::atomic<std::size_t> failed_at{none};  // parts after this one are of no use
    std::atomic<bool> abandon{false};
    std::vector<std::thread> helpers;
};

parallel_lzma2::state::~state() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    abandon = true;
    work.notify_all();
    for (std::thread& helper : helpers) helper.join();
    threads.give(taken);
    for (part_state& part : states) {
        ISzAlloc_Free(alloc, part.packed);
        if (mode == output::in_parts) ISzAlloc_Free(alloc, part.output);
    }
    for (Byte* spare : spare_packed) ISzAlloc_Free(alloc, spare);
    for (Byte* spare : spare_output) ISzAlloc_Free(alloc, spare);
    for (const auto& s : slots)
        if (s->made) Lzma2Dec_FreeProbs(&s->dec, alloc);
}

void parallel_lzma2::state::free_packed(part_state& part) {
    if (part.packed != nullptr) spare_packed.push_back(part.packed);
    part.packed = nullptr;
}

Byte* parallel_lzma2::state::reuse_or_allocate(std::vector<Byte*>& spare, std::size_t capacity) {
    if (spare.empty()) return static_cast<Byte*>(ISzAlloc_Alloc(alloc, capacity));
    Byte* buffer = spare.back();
    spare.pop_back();
    return buffer;
}

bool parallel_lzma2::state::add_slot() {
    auto s = std::make_unique<slot>();
    Lzma2Dec_CONSTRUCT(&s->dec)
    if (Lzma2Dec_AllocateProbs(&s->dec, stream.prop, alloc) != SZ_OK) return false;
    s->made = true;
    slots.push_back(std::move(s));
    return true;
}

// Called with one thread taken from the pool; gives it back when it cannot
// be started.
bool parallel_lzma2::state::add_helper() {
    if (!add_slot()) {
        threads.give(1);
        return false;
    }
    slot& mine = *slots.back();
    try {
        helpers.emplace_back([this, &mine] { help(mine); });
    } catch (const std::system_error&) {
        Lzma2Dec_FreeProbs(&mine.dec, alloc);
        slots.pop_back();
        threads.give(1);
        return false;
    }
    ++taken;
    return true;
}

void parallel_lzma2::state::help(slot& mine) {
    std::unique_lock lock(mutex);
    for (;;) {
        work.wait(lock, [&] { return stopping || take_next < read_next; });
        if (stopping) return;
        const std::size_t index = take_next++;
        states[index].now = stage::decoding;
        lock.unlock();
        const SRes result = decode_part(mine, index);
        lock.lock();
        settle(index, result);
    }
}

// With the lock held.
void parallel_lzma2::state::settle(std::size_t index, SRes result) {
    part_state& part = states[index];
    part.result = result;
    part.now = stage::done;
    ++finished;
    if (result != SZ_OK) {
        std::size_t seen = failed_at.load();
        while (index < seen && !failed_at.compare_exchange_weak(seen, index)) {
        }
    }
    done.notify_all();
}

SRes parallel_lzma2::state::read_part(std::size_t index) {
    const lzma2_part& part = parts[index];
    part_state& mine = states[index];
    // A part that ends before the stream does gets an end mark, so that its
    // decoding can check its end as the stream's own end is checked.
    const std::uint64_t size = part.packed_size + (part.last ? 0 : 1);
    mine.packed = reuse_or_allocate(spare_packed, packed_capacity);
    if (mine.packed == nullptr) return SZ_ERROR_MEM;
    mine.packed_size = static_cast<std::size_t>(size);
    if (mode == output::in_parts) {
        mine.output = reuse_or_allocate(spare_output, output_capacity);
        if (mine.output == nullptr) return SZ_ERROR_MEM;
    } else {
        mine.output = out + part.unpacked_at;
    }
    if (stream.watch != nullptr) {
        if (!raw(part.packed_at, mine.packed, static_cast<std::size_t>(part.packed_size))) return SZ_ERROR_READ;
    } else {
        RINOK(LookInStream_SeekTo(stream.in, stream.offset + part.packed_at))
    }
    for (std::size_t at = 0; stream.watch == nullptr && at < part.packed_size;) {
        const std::size_t n = std::min<std::size_t>(read_piece, static_cast<std::size_t>(part.packed_size) - at);
        RINOK(LookInStream_Read(stream.in, mine.packed + at, n))
        at += n;
    }
    if (!part.last) mine.packed[part.packed_size] = 0;
    return SZ_OK;
}

// Tells the watch how far the parts decoded well, from the first, reach;
// as a failed read, when it says to stop.
SRes parallel_lzma2::state::tell_watch(std::unique_lock<std::mutex>& lock) {
    const std::size_t from = watched;
    while (watched < read_next && states[watched].now == stage::done && states[watched].result == SZ_OK) ++watched;
    if (watched == from || (stream.watch == nullptr && !stream.decoded_to)) return SZ_OK;
    const lzma2_part& reached = parts[watched - 1];
    lock.unlock();
    SRes res = SZ_OK;
    // An exception must not leave the helpers running: it fails the block instead.
    try {
        if (stream.decoded_to) stream.decoded_to(reached.unpacked_at + reached.unpacked_size);
        if (stream.watch != nullptr && !stream.watch->read_to(stream.offset + reached.packed_at + reached.packed_size))
            res = SZ_ERROR_READ;
    } catch (const std::bad_alloc&) {
        res = SZ_ERROR_MEM;
    } catch (const std::exception&) {
        res = SZ_ERROR_FAIL;
    }
    lock.lock();
    return res;
}

// As decoding the whole stream checks it: all of the part's output, then its
// end mark, with no packed byte left over.
SRes parallel_lzma2::state::decode_part(slot& with, std::size_t index) {
    const lzma2_part& part = parts[index];
    const part_state& mine = states[index];
    const auto size = static_cast<SizeT>(part.unpacked_size);
    CLzma2Dec& dec = with.dec;
    dec.decoder.dic = mine.output;
    dec.decoder.dicBufSize = size;
    Lzma2Dec_Init(&dec);
    std::size_t used = 0;
    for (;;) {
        if (abandon.load(std::memory_order_relaxed) || index > failed_at.load(std::memory_order_relaxed))
            return SZ_ERROR_PROGRESS;
        const SizeT before = dec.decoder.dicPos;
        const SizeT limit = std::min<SizeT>(size, before + decode_step);
        SizeT in = mine.packed_size - used;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes res = Lzma2Dec_DecodeToDic(&dec, limit, mine.packed + used, &in,
                                              limit == size ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        used += in;
        if (res != SZ_OK) return res;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK)
            return dec.decoder.dicPos == size && used == mine.packed_size ? SZ_OK : SZ_ERROR_DATA;
        if (in == 0 && dec.decoder.dicPos == before) return SZ_ERROR_DATA;
    }
}

// Reads parts ahead as far as the window lets it, then, until `ready()`
// holds, decodes queued parts on this thread or waits for the helpers.
template <class Ready>
void parallel_lzma2::state::pump(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    for (;;) {
        // Packed bytes are of no more use once their part is decoded. Only
        // the few parts read and not yet done are looked at, not every part
        // so far: a stream may have thousands.
        std::erase_if(unfreed, [&](std::size_t i) {
            part_state& part = states[i];
            if (part.now != stage::done) return false;
            free_packed(part);
            if (mode == output::into_buffer) --held;
            return true;
        });
        if (const SRes told = tell_watch(lock); told != SZ_OK) {
            cancelled = told;
            abandon = true;
        }
        if (reading_on() && held < window()) {
            const std::size_t index = read_next;
            lock.unlock();
            // A thread freed by other decoding joins in while parts remain.
            if (helpers.size() + 1 < most_threads && index + 1 < parts.size() && threads.take(1) == 1) add_helper();
            const SRes res = read_part(index);
            lock.lock();
            if (res != SZ_OK) {
                read_error = res;
                continue;
            }
            states[index].now = stage::queued;
            unfreed.push_back(index);
            ++read_next;
            ++held;
            work.notify_one();
            continue;
        }
        if (ready()) return;
        if (take_next < read_next) {
            const std::size_t index = take_next++;
            states[index].now = stage::decoding;
            lock.unlock();
            const SRes res = decode_part(*slots[0], index);
            lock.lock();
            settle(index, res);
            continue;
        }
        done.wait(lock);
    }
}

std::unique_ptr<parallel_lzma2> parallel_lzma2::plan(const lzma2_stream& stream, const packed_reader& raw,
                                                     decode_threads* threads, output mode, std::uint64_t memory,
                                                     ISzAllocPtr alloc) {
    if (threads == nullptr || stream.unpacked_size < smallest_parallel_stream) return nullptr;
    const packed_reader within = [raw, offset = stream.offset](std::uint64_t at, Byte* out, std::size_t size) {
        return at <= UINT64_MAX - offset && raw(offset + at, out, size);
    };
    std::vector<lzma2_part> parts =
        split_lzma2(within, stream.packed_size, stream.unpacked_size, mode == output::in_parts ? memory / 3 : memory);
    // Parts held at once: one per thread, and one read ahead when there is room.
    std::uint64_t per_part = 0;
    for (const lzma2_part& part : parts)
        per_part = std::max(per_part, part.packed_size + 1 + (mode == output::in_parts ? part.unpacked_size : 0));
    const std::uint64_t fits = per_part == 0 ? 0 : memory / per_part;
    const std::uint64_t most = std::min<std::uint64_t>(parts.size(), fits);
    if (most < 2) return nullptr;
    // With no thread spare yet it still goes in parts: a thread that another
    // decoding frees later joins at the next part, where a stream decoded
    // whole would keep one thread to its end.
    const unsigned helpers = threads->take(static_cast<unsigned>(std::min<std::uint64_t>(most - 1, UINT32_MAX)));
    // Threads that join later count too.
    lzma2_stream kept = stream;
    if (mode != output::into_buffer) {
        kept.watch = nullptr;
        kept.decoded_to = nullptr;
    }
    auto s = std::make_unique<state>(kept, within, std::move(parts), *threads, static_cast<unsigned>(most), fits,
                                     mode, alloc);
    if (!s->add_slot()) {
        threads->give(helpers);
        return nullptr;
    }
    for (unsigned i = 0; i < helpers; ++i) s->add_helper();
    return std::unique_ptr<parallel_lzma2>(new parallel_lzma2(std::move(s)));
}

parallel_lzma2::parallel_lzma2(std::unique_ptr<state> s) : state_(std::move(s)) {}

parallel_lzma2::~parallel_lzma2() = default;

SRes parallel_lzma2::decode_into(Byte* out) {
    state& s = *state_;
    s.out = out;
    std::unique_lock lock(s.mutex);
    s.pump(lock, [&] { return !s.reading_on() && s.finished == s.read_next; });
    if (s.cancelled != SZ_OK) return s.cancelled;
    for (std::size_t i = 0; i < s.read_next; ++i)
        if (s.states[i].result != SZ_OK) return s.states[i].result;
    return s.read_error;
}

SRes parallel_lzma2::next(std::span<const Byte>& out) {
    out = {};
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stopped != SZ_OK) return s.stopped;
    // The part handed out last is done with.
    if (s.handed != 0 && s.states[s.handed - 1].output != nullptr) {
        s.spare_output.push_back(s.states[s.handed - 1].output);
        s.states[s.handed - 1].output = nullptr;
        --s.held;
    }
    if (s.handed == s.parts.size()) return SZ_OK;
    const std::size_t index = s.handed;
    s.pump(lock, [&] { return s.states[index].now == state::stage::done || (s.read_next == index && !s.reading_on()); });
    const SRes res = s.states[index].now == state::stage::done ? s.states[index].result : s.read_error;
    if (res != SZ_OK) {
        s.stopped = res;
        return res;
    }
    ++s.handed;
    out = std::span<const Byte>(s.states[index].output, static_cast<std::size_t>(s.parts[index].unpacked_size));
    return SZ_OK;
}

unsigned parallel_lzma2::threads_used() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->helpers.size()) + 1;
}

}  // namespace tessary::install
