#pragma once
// A streamed block decoded on a thread of its own, a few pieces ahead of
// whoever takes its bytes, so that decoding and writing them go on side by
// side instead of by turns.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sevenz/block_stream.hpp"

namespace tessary::install {

class streamed_ahead {
public:
    // The pieces it holds at most, and their size.
    static constexpr std::size_t pieces = 4;
    static constexpr std::size_t piece_size = std::size_t{2} << 20;

    // Run on that thread over each piece before it is handed out.
    using piece_checker = std::function<void(std::span<const Byte>)>;

    // `stream`, opened, is read on the thread of its own from start() on,
    // and must outlive this.
    explicit streamed_ahead(block_stream& stream, piece_checker check = {});
    // Stops the thread, abandoning what it has not handed out.
    ~streamed_ahead();
    streamed_ahead(const streamed_ahead&) = delete;
    streamed_ahead& operator=(const streamed_ahead&) = delete;

    // Takes the buffers and starts the thread; false when either cannot be
    // had (the caller then reads the stream itself, nothing of it read yet).
    bool start();
    // The block's next bytes, in order, valid until the next call; empty
    // once it is all out; the stream's code when it fails.
    SRes next(std::span<const Byte>& out);

private:
    struct piece {
        Byte* bytes = nullptr;
        std::size_t size = 0;
        SRes result = SZ_OK;
        bool filled = false;
    };
    void run();

    block_stream& stream_;
    piece_checker check_;
    std::vector<piece> ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;  // pieces filled so far, all told
    std::size_t taken_ = 0;   // pieces handed out so far, the last one still in use
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessary::install
