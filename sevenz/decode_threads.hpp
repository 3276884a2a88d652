#pragma once
// Threads that the decoding of one block may add to the one it runs on,
// shared by all the decoding of a run: together they stay at the count the
// run was given, however many archives and blocks are decoded at once.
#include <mutex>

namespace tessary::install {

class decode_threads {
public:
    explicit decode_threads(unsigned spare) : spare_(spare) {}
    decode_threads(const decode_threads&) = delete;
    decode_threads& operator=(const decode_threads&) = delete;

    // Up to `wanted` of the spare threads; fewer, or none, while others hold them.
    unsigned take(unsigned wanted);
    // Threads taken earlier, or a thread of the run that has no more work.
    void give(unsigned count);

    // How many threads were taken so far, all told.
    unsigned long long lent() const;

private:
    mutable std::mutex mutex_;
    unsigned spare_;
    unsigned long long lent_ = 0;
};

}  // namespace tessary::install
