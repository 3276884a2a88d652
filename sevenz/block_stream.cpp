#include "sevenz/block_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "7zCrc.h"
#include "Bcj2.h"
#include "Lzma2Dec.h"
#include "LzmaDec.h"
#include "sevenz/block_decode.hpp"
#include "sevenz/block_filter.hpp"
#include "sevenz/parallel_lzma2.hpp"
#include "sevenz/block_coders.hpp"
#include "sevenz/counted_allocator.hpp"

namespace tessary::install {
namespace {

// The least dictionary a streamed coder gets, however little it decodes.
constexpr UInt64 smallest_dictionary = UInt64{1} << 12;
// Packed bytes are read, and decoded bytes passed on, in pieces of these sizes.
constexpr std::size_t input_piece = std::size_t{1} << 18;
constexpr std::size_t output_piece = std::size_t{1} << 20;

class buffer {
public:
    explicit buffer(ISzAllocPtr alloc) : alloc_(alloc) {}
    ~buffer() { ISzAlloc_Free(alloc_, data_); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    bool allocate(std::size_t size) {
        data_ = static_cast<Byte*>(ISzAlloc_Alloc(alloc_, std::max<std::size_t>(size, 1)));
        size_ = size;
        return data_ != nullptr;
    }
    Byte* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    ISzAllocPtr alloc_;
    Byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// One packed stream of the block, read a piece at a time. A block with
// several packed streams reads them by turns, so each read seeks first.
class packed_input {
public:
    packed_input(ILookInStreamPtr in, ISzAllocPtr alloc, UInt64 offset, UInt64 size)
        : in_(in), buffer_(alloc), offset_(offset), unread_(size) {}

    SRes open() { return buffer_.allocate(static_cast<std::size_t>(std::min<UInt64>(input_piece, unread_))) ? SZ_OK : SZ_ERROR_MEM; }

    // The bytes not yet consumed, reading more when none are buffered; none
    // at the stream's end (or where the file ends early).
    SRes look(const Byte*& bytes, std::size_t& size) {
        if (at_ == end_ && unread_ != 0) {
            std::size_t want = static_cast<std::size_t>(std::min<UInt64>(buffer_.size(), unread_));
            RINOK(LookInStream_SeekTo(in_, offset_))
            RINOK(ILookInStream_Read(in_, buffer_.data(), &want))
            offset_ += want;
            unread_ -= want;
            at_ = 0;
            end_ = want;
        }
        bytes = buffer_.data() + at_;
        size = end_ - at_;
        return SZ_OK;
    }
    void skip(std::size_t size) { at_ += size; }
    UInt64 left() const { return unread_ + (end_ - at_); }

private:
    ILookInStreamPtr in_;
    buffer buffer_;
    UInt64 offset_;
    UInt64 unread_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// One coder of the block's chain, its output pulled piece by piece.
class coder {
public:
    virtual ~coder() = default;
    // Puts up to `size` further bytes of output into `out` and sets `size` to
    // how many: at least one, unless the output has ended.
    virtual SRes read(Byte* out, std::size_t& size) = 0;
    // Output not yet read.
    virtual UInt64 left() const = 0;
};

class copy_coder final : public coder {
public:
    copy_coder(packed_input& in, UInt64 size) : in_(in), left_(size) {}

    SRes read(Byte* out, std::size_t& size) override {
        const auto want = static_cast<std::size_t>(std::min<UInt64>(size, left_));
        size = 0;
        while (size < want) {
            const Byte* bytes = nullptr;
            std::size_t available = 0;
            RINOK(in_.look(bytes, available))
            if (available == 0) return SZ_ERROR_INPUT_EOF;
            const std::size_t n = std::min(available, want - size);
            std::memcpy(out + size, bytes, n);
            in_.skip(n);
            size += n;
        }
        left_ -= size;
        return SZ_OK;
    }
    UInt64 left() const override { return left_; }

private:
    packed_input& in_;
    UInt64 left_;
};

// LZMA or LZMA2 through a window of the dictionary's size: the decoder keeps
// what later bytes refer back to, and copies each piece out of it.
class lzma_coder final : public coder {
public:
    lzma_coder(packed_input& in, bool lzma2, UInt64 size, ISzAllocPtr alloc)
        : in_(in), lzma2_(lzma2), left_(size), alloc_(alloc) {
        Lzma2Dec_CONSTRUCT(&two_)
        LzmaDec_CONSTRUCT(&one_)
    }
    ~lzma_coder() override {
        if (lzma2_) {
            Lzma2Dec_Free(&two_, alloc_);
        } else {
            LzmaDec_Free(&one_, alloc_);
        }
    }

    SRes open(const Byte* props, unsigned props_size, std::uint64_t dictionary) {
        // A dictionary larger than all the output is never reached into
        // past that output: it takes only as much.
        const auto size = static_cast<SizeT>(std::min<UInt64>(dictionary, std::max<UInt64>(left_, smallest_dictionary)));
        CLzmaDec& dec = lzma2_ ? two_.decoder : one_;
        if (lzma2_) {
            if (props_size != 1) return SZ_ERROR_DATA;
            RINOK(size < dictionary ? Lzma2Dec_AllocateProbs(&two_, props[0], alloc_) : Lzma2Dec_Allocate(&two_, props[0], alloc_))
        } else {
            RINOK(size < dictionary ? LzmaDec_AllocateProbs(&one_, props, props_size, alloc_)
                                    : LzmaDec_Allocate(&one_, props, props_size, alloc_))
        }
        if (size < dictionary) {
            dec.dic = static_cast<Byte*>(ISzAlloc_Alloc(alloc_, size));
            if (dec.dic == nullptr) return SZ_ERROR_MEM;
            dec.dicBufSize = size;
        }
        if (lzma2_) {
            Lzma2Dec_Init(&two_);
        } else {
            LzmaDec_Init(&one_);
        }
        return SZ_OK;
    }

    SRes read(Byte* out, std::size_t& size) override {
        const auto want = static_cast<std::size_t>(std::min<UInt64>(size, left_));
        // Only a read that reaches the output's end may insist on the stream ending there.
        const ELzmaFinishMode mode = want == left_ ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        size = 0;
        while (size < want) {
            const Byte* bytes = nullptr;
            std::size_t available = 0;
            RINOK(in_.look(bytes, available))
            SizeT used = available;
            SizeT made = want - size;
            ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
            const SRes res = decode(out + size, &made, bytes, &used, mode, &status);
            in_.skip(used);
            size += made;
            if (res != SZ_OK) return res;
            if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
                marked_ = true;
                if (size != left_) return SZ_ERROR_DATA;
                break;
            }
            if (used == 0 && made == 0) return SZ_ERROR_DATA;
        }
        left_ -= size;
        return left_ == 0 && !ended_ ? finish() : SZ_OK;
    }
    UInt64 left() const override { return left_; }

private:
    SRes decode(Byte* out, SizeT* made, const Byte* in, SizeT* used, ELzmaFinishMode mode, ELzmaStatus* status) {
        return lzma2_ ? Lzma2Dec_DecodeToBuf(&two_, out, made, in, used, mode, status)
                      : LzmaDec_DecodeToBuf(&one_, out, made, in, used, mode, status);
    }

    // All output is out: the packed stream must end here too, with its end
    // mark when it has one, and nothing after it.
    SRes finish() {
        ended_ = true;
        Byte none = 0;
        for (;;) {
            if (marked_) return in_.left() == 0 ? SZ_OK : SZ_ERROR_DATA;
            const Byte* bytes = nullptr;
            std::size_t available = 0;
            RINOK(in_.look(bytes, available))
            SizeT used = available;
            SizeT made = 0;
            ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
            RINOK(decode(&none, &made, bytes, &used, LZMA_FINISH_END, &status))
            in_.skip(used);
            if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
                marked_ = true;
                continue;
            }
            if (!lzma2_ && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK && in_.left() == 0) return SZ_OK;
            if (used == 0) return SZ_ERROR_DATA;
        }
    }

    packed_input& in_;
    const bool lzma2_;
    UInt64 left_;
    ISzAllocPtr alloc_;
    CLzmaDec one_;
    CLzma2Dec two_;
    bool marked_ = false;
    bool ended_ = false;
};

// LZMA2 whose stream was cut into parts, decoded on several threads and
// passed on a part at a time.
class parallel_coder final : public coder {
public:
    parallel_coder(std::unique_ptr<parallel_lzma2> decoder, UInt64 size) : decoder_(std::move(decoder)), left_(size) {}

    SRes read(Byte* out, std::size_t& size) override {
        const auto want = static_cast<std::size_t>(std::min<UInt64>(size, left_));
        size = 0;
        while (size < want) {
            if (at_ == part_.size()) {
                RINOK(decoder_->next(part_))
                at_ = 0;
                if (part_.empty()) return SZ_ERROR_DATA;
            }
            const std::size_t n = std::min(want - size, part_.size() - at_);
            std::memcpy(out + size, part_.data() + at_, n);
            at_ += n;
            size += n;
        }
        left_ -= size;
        return SZ_OK;
    }
    UInt64 left() const override { return left_; }

private:
    std::unique_ptr<parallel_lzma2> decoder_;
    UInt64 left_;
    std::span<const Byte> part_;
    std::size_t at_ = 0;
};

// A branch converter or delta filter over the main coder's output. Branch
// converters stop short of an instruction that may run on into the next
// piece; those bytes wait at the front of the buffer for the rest.
class filter_coder final : public coder {
public:
    filter_coder(coder& inner, ISzAllocPtr alloc) : inner_(inner), buffer_(alloc) {}

    SRes open(UInt64 method, const Byte* props, unsigned props_size) {
        RINOK(filter_.open(method, props, props_size))
        return buffer_.allocate(output_piece) ? SZ_OK : SZ_ERROR_MEM;
    }

    SRes read(Byte* out, std::size_t& size) override {
        if (taken_ == ready_) RINOK(refill())
        const std::size_t n = std::min(size, ready_ - taken_);
        std::memcpy(out, buffer_.data() + taken_, n);
        taken_ += n;
        size = n;
        return SZ_OK;
    }
    UInt64 left() const override { return inner_.left() + (filled_ - taken_); }

private:
    SRes refill() {
        Byte* data = buffer_.data();
        std::memmove(data, data + ready_, filled_ - ready_);
        filled_ -= ready_;
        ready_ = taken_ = 0;
        bool ended = false;
        while (filled_ < buffer_.size()) {
            std::size_t n = buffer_.size() - filled_;
            RINOK(inner_.read(data + filled_, n))
            if (n == 0) {
                ended = true;
                break;
            }
            filled_ += n;
        }
        const std::size_t converted = filter_.convert(data, filled_);
        // At the end, bytes too few to convert stay as they are.
        ready_ = ended ? filled_ : converted;
        return SZ_OK;
    }

    coder& inner_;
    block_filter filter_;
    buffer buffer_;
    std::size_t filled_ = 0;  // bytes in the buffer
    std::size_t ready_ = 0;   // of those, converted
    std::size_t taken_ = 0;   // of those, passed on
};

// The x86 converter with its calls and jumps in streams of their own: four
// inputs, each refilled when the converter has used it up.
class bcj2_coder final : public coder {
public:
    bcj2_coder(std::array<coder*, 3> streams, packed_input& rc, UInt64 size, ISzAllocPtr alloc)
        : streams_(streams), rc_(rc), left_(size), buffers_{buffer(alloc), buffer(alloc), buffer(alloc)} {}

    SRes open() {
        Bcj2Dec_Init(&dec_);
        for (std::size_t i = 0; i < 3; ++i) {
            if (!buffers_[i].allocate(input_piece)) return SZ_ERROR_MEM;
            dec_.bufs[i] = dec_.lims[i] = buffers_[i].data();
        }
        dec_.bufs[BCJ2_STREAM_RC] = dec_.lims[BCJ2_STREAM_RC] = buffers_[0].data();
        return SZ_OK;
    }

    SRes read(Byte* out, std::size_t& size) override {
        const auto want = static_cast<std::size_t>(std::min<UInt64>(size, left_));
        dec_.dest = out;
        dec_.destLim = out + want;
        while (dec_.dest != dec_.destLim) {
            RINOK(Bcj2Dec_Decode(&dec_))
            if (dec_.dest == dec_.destLim) break;
            const unsigned stream = dec_.state;
            if (stream >= BCJ2_NUM_STREAMS || dec_.bufs[stream] != dec_.lims[stream]) return SZ_ERROR_DATA;
            RINOK(refill(stream))
        }
        size = want;
        left_ -= want;
        return left_ == 0 ? finish() : SZ_OK;
    }
    UInt64 left() const override { return left_; }

private:
    SRes refill(unsigned stream) {
        if (stream == BCJ2_STREAM_RC) {
            rc_.skip(rc_taken_);
            const Byte* bytes = nullptr;
            std::size_t available = 0;
            RINOK(rc_.look(bytes, available))
            if (available == 0) return SZ_ERROR_DATA;
            dec_.bufs[stream] = bytes;
            dec_.lims[stream] = bytes + available;
            rc_taken_ = available;
            return SZ_OK;
        }
        buffer& into = buffers_[stream];
        std::size_t size = into.size();
        RINOK(streams_[stream]->read(into.data(), size))
        // Call and jump streams hold whole 4-byte addresses; the buffer's size
        // is a multiple of 4, so only a short last piece can break that.
        if (size == 0 || (stream != BCJ2_STREAM_MAIN && size % 4 != 0)) return SZ_ERROR_DATA;
        dec_.bufs[stream] = into.data();
        dec_.lims[stream] = into.data() + size;
        return SZ_OK;
    }

    // Every input used up exactly, and the converter at a point where it may end.
    SRes finish() {
        rc_.skip(rc_taken_);
        rc_taken_ = 0;
        dec_.bufs[BCJ2_STREAM_RC] = dec_.lims[BCJ2_STREAM_RC];
        for (std::size_t i = 0; i < BCJ2_NUM_STREAMS; ++i)
            if (dec_.bufs[i] != dec_.lims[i]) return SZ_ERROR_DATA;
        for (coder* stream : streams_)
            if (stream->left() != 0) return SZ_ERROR_DATA;
        if (rc_.left() != 0 || !Bcj2Dec_IsMaybeFinished(&dec_)) return SZ_ERROR_DATA;
        return SZ_OK;
    }

    std::array<coder*, 3> streams_;  // main, call, jump
    packed_input& rc_;
    UInt64 left_;
    std::array<buffer, 3> buffers_;
    std::size_t rc_taken_ = 0;
    CBcj2Dec dec_{};
};

// The layouts the whole-block decoder takes, without PPMd: its decoder
// reads a byte at a time and cannot stop at a piece's end.
block_layout streamed_layout(const CSzFolder& f) {
    for (std::uint32_t i = 0; i < f.NumCoders; ++i)
        if (f.Coders[i].MethodID == method_id::ppmd) return block_layout::unsupported;
    return layout_of(f);
}

}  // namespace

struct block_stream::state {
    explicit state(std::uint64_t memory_limit) : memory(memory_limit) {}
    counted_allocator memory;
    std::vector<std::unique_ptr<packed_input>> inputs;
    std::vector<std::unique_ptr<coder>> coders;
    coder* top = nullptr;
    buffer out{&memory.vt};
    UInt64 left = 0;
    UInt32 crc = CRC_INIT_VAL;
    bool parallel = false;
    const parallel_lzma2* parts = nullptr;  // the coder decoding on several threads, when one does
};

bool block_stream::supports(const CSzArEx& db, std::uint32_t folder) {
    CSzFolder f;
    return read_block_coders(db.db, folder, f) == SZ_OK && streamed_layout(f) != block_layout::unsupported;
}

block_stream::block_stream(const CSzArEx& db, ILookInStreamPtr input, std::uint32_t folder, std::uint64_t memory_limit)
    : db_(db), input_(input), folder_(folder), state_(std::make_unique<state>(memory_limit)) {}

block_stream::~block_stream() = default;

void block_stream::use_threads(decode_threads* threads, packed_reader raw, std::uint64_t parts_memory) {
    threads_ = threads;
    raw_ = std::move(raw);
    parts_memory_ = parts_memory;
}

SRes block_stream::open() {
    const CSzAr& ar = db_.db;
    CSzFolder f;
    RINOK(read_block_coders(ar, folder_, f))
    const block_layout kind = streamed_layout(f);
    if (kind == block_layout::unsupported) return SZ_ERROR_UNSUPPORTED;

    state& s = *state_;
    ISzAllocPtr alloc = &s.memory.vt;
    const Byte* props = ar.CodersData + ar.FoCodersOffsets[folder_];
    const UInt64* sizes = ar.CoderUnpackSizes + ar.FoToCoderUnpackSizes[folder_];
    const UInt64* packs = ar.PackPositions + ar.FoStartPackStreamIndex[folder_];
    s.left = SzAr_GetFolderUnpackSize(&ar, folder_);

    const auto input = [&](std::size_t pack) -> packed_input* {
        s.inputs.push_back(std::make_unique<packed_input>(input_, alloc, db_.dataPos + packs[pack],
                                                          packs[pack + 1] - packs[pack]));
        return s.inputs.back()->open() == SZ_OK ? s.inputs.back().get() : nullptr;
    };
    const auto main = [&](const CSzCoderInfo& info, std::size_t pack, UInt64 size, coder*& made) -> SRes {
        if (info.MethodID == method_id::lzma2 && info.PropsSize == 1 && threads_ != nullptr) {
            lzma2_stream stream;
            stream.in = input_;
            stream.offset = db_.dataPos + packs[pack];
            stream.packed_size = packs[pack + 1] - packs[pack];
            stream.unpacked_size = size;
            stream.prop = props[info.PropsOffset];
            if (auto parallel = parallel_lzma2::plan(stream, raw_, threads_, parallel_lzma2::output::in_parts,
                                                     parts_memory_, alloc)) {
                s.parts = parallel.get();
                s.coders.push_back(std::make_unique<parallel_coder>(std::move(parallel), size));
                s.parallel = true;
                made = s.coders.back().get();
                return SZ_OK;
            }
        }
        packed_input* in = input(pack);
        if (in == nullptr) return SZ_ERROR_MEM;
        if (info.MethodID == method_id::copy) {
            if (in->left() != size) return SZ_ERROR_DATA;
            s.coders.push_back(std::make_unique<copy_coder>(*in, size));
        } else {
            auto lzma = std::make_unique<lzma_coder>(*in, info.MethodID == method_id::lzma2, size, alloc);
            RINOK(lzma->open(props + info.PropsOffset, info.PropsSize, coder_memory(db_, folder_, info)))
            s.coders.push_back(std::move(lzma));
        }
        made = s.coders.back().get();
        return SZ_OK;
    };

    if (kind == block_layout::bcj2) {
        // Coders 2, 1 and 0 give the main, call and jump streams; the range
        // coder's bytes are packed as they are.
        std::array<coder*, 3> made{};
        const std::size_t packed_at[] = {3, 2, 0};
        for (std::size_t i = 0; i < 3; ++i) RINOK(main(f.Coders[i], packed_at[i], sizes[i], made[i]))
        if ((sizes[0] & 3) != 0 || (sizes[1] & 3) != 0 || sizes[0] + sizes[1] + sizes[2] != s.left)
            return SZ_ERROR_DATA;
        const std::array<coder*, 3> streams{made[2], made[1], made[0]};
        packed_input* rc = input(1);
        if (rc == nullptr) return SZ_ERROR_MEM;
        auto bcj2 = std::make_unique<bcj2_coder>(streams, *rc, s.left, alloc);
        RINOK(bcj2->open())
        s.coders.push_back(std::move(bcj2));
        s.top = s.coders.back().get();
    } else {
        RINOK(main(f.Coders[0], 0, s.left, s.top))
    }

    if (kind == block_layout::filtered) {
        const CSzCoderInfo& info = f.Coders[1];
        auto filter = std::make_unique<filter_coder>(*s.top, alloc);
        RINOK(filter->open(info.MethodID, props + info.PropsOffset, info.PropsSize))
        s.coders.push_back(std::move(filter));
        s.top = s.coders.back().get();
    }

    return s.out.allocate(output_piece) ? SZ_OK : SZ_ERROR_MEM;
}

SRes block_stream::next(std::span<const Byte>& out) {
    out = {};
    std::size_t size = state_->out.size();
    RINOK(next_into(state_->out.data(), size))
    out = std::span<const Byte>(state_->out.data(), size);
    return SZ_OK;
}

SRes block_stream::next_into(Byte* out, std::size_t& size) {
    state& s = *state_;
    const std::size_t room = size;
    size = 0;
    if (s.top == nullptr) return SZ_ERROR_FAIL;
    // Most blocks leave the checking to their entries' own CRCs.
    const bool checked = SzBitWithVals_Check(&db_.db.FolderCRCs, folder_);
    while (size < room && s.left != 0) {
        std::size_t n = static_cast<std::size_t>(std::min<UInt64>(room - size, s.left));
        RINOK(s.top->read(out + size, n))
        if (n == 0) return SZ_ERROR_DATA;  // the coders ran dry before the block's end
        if (checked) s.crc = CrcUpdate(s.crc, out + size, n);
        s.left -= n;
        size += n;
    }
    if (checked && size != 0 && s.left == 0 && CRC_GET_DIGEST(s.crc) != db_.db.FolderCRCs.Vals[folder_])
        return SZ_ERROR_CRC;
    return SZ_OK;
}

std::size_t block_stream::peak_memory() const { return state_->memory.peak; }

bool block_stream::parallel() const { return state_->parallel; }

unsigned block_stream::parallel_threads() const { return state_->parts != nullptr ? state_->parts->threads_used() : 1; }
bool block_stream::over_limit() const { return state_->memory.refused; }

}  // namespace tessary::install
