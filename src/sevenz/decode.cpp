// The decoder chain of a folder, built by walking the coder tree from the
// folder's main coder down to its packed streams. Each coder is a Stream
// that pulls from the Streams of its inputs.
#include "sevenz/decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "base/platform.h"

extern "C" {
#include <Bcj2.h>
#include <Bra.h>
#include <Delta.h>
#include <Lzma2Dec.h>
#include <LzmaDec.h>
#include <Ppmd7.h>
#include <SwapBytes.h>
}

namespace launcher::sevenz {

namespace {

// Both buffer sizes are multiples of 4, which Bcj2Stream::refill needs to have room for completing
// an address. folder_memory counts with the same constants, so its sums follow a change here.
constexpr std::size_t INPUT_BUFFER = 256 * 1024;
constexpr std::size_t FILTER_BUFFER = 1024 * 1024;
constexpr std::uint64_t MIN_DICTIONARY = 4096;

// The decoders' own allocations (LZMA's probabilities, PPMd's model, which
// is used all over like a dictionary).
void* sz_alloc(ISzAllocPtr, size_t size) { return platform::allocate_buffer(size); }
void sz_free(ISzAllocPtr, void* address) { platform::release_buffer(address); }
// The same pair must serve the allocating and the freeing calls of a decoder, as the memory comes
// from platform::allocate_buffer and not from malloc.
const ISzAlloc ALLOCATOR{sz_alloc, sz_free};

std::unexpected<Error> damaged_data(std::string_view coder, std::string_view what) {
    return fail(fmt::format("damaged {} data: {}", coder, what));
}

// Heap memory that may be refused, so that a refused allocation is an error
// and not an exception; a dictionary in huge pages where the system has them.
struct Buffer {
    // Stays null until allocate succeeds; the destructor hands it to release_buffer in either
    // case.
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Buffer() = default;
    // A copy would release the same memory a second time.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { platform::release_buffer(data); }
    // Meant to be called once per Buffer, because it replaces `data` without releasing an earlier
    // block. After a refusal `size` is still 0.
    Result<> allocate(std::size_t n) {
        data = static_cast<std::uint8_t*>(platform::allocate_buffer(n));
        if (data == nullptr) return fail(fmt::format("out of memory ({} bytes for a decoder)", n));
        size = n;
        return {};
    }
};

// Bytes of one packed stream.
class PackStream final : public Stream {
public:
    PackStream(const ByteSource& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), offset_(offset), left_(size) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // Zero is returned at the end of the packed stream, which is how a Stream tells its reader
        // that nothing is left.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        if (n == 0) return 0;
        std::size_t got = TRY(source_.read_at(offset_, into.first(n)));
        // The header promised `left_` more bytes, so a source with nothing here is an error and
        // not a normal end. A short but non-empty read is passed on, and the readers loop for the
        // rest.
        if (got == 0) return fail("the archive ends inside its packed data");
        offset_ += got;
        left_ -= got;
        return got;
    }

private:
    // Held by reference: the source must outlive each stream built over it.
    const ByteSource& source_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// An input buffer in front of a Stream, for the decoders that take memory.
class InputBuffer {
public:
    Result<> init(std::unique_ptr<Stream> input, std::size_t size) {
        input_ = std::move(input);
        return buffer_.allocate(size);
    }
    // Refills when empty; false at the end of the input.
    Result<bool> ensure() {
        // Unread bytes are neither moved nor topped up, so a decoder may be offered just one byte
        // and has to keep a partly read symbol in its own state.
        if (pos_ < end_) return true;
        pos_ = 0;
        end_ = TRY(input_->read(std::span(buffer_.data, buffer_.size)));
        return end_ > 0;
    }
    const std::uint8_t* data() const { return buffer_.data + pos_; }
    std::size_t available() const { return end_ - pos_; }
    // `n` may not exceed available(), or the next available() would wrap.
    void consume(std::size_t n) { pos_ += n; }

private:
    std::unique_ptr<Stream> input_;
    Buffer buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// A match cannot reach back past the start of the output, so a window as large as the output is
// enough. A 64 MiB dictionary for 1 MiB of output becomes 1 MiB; for 1000 bytes it becomes 1000
// and is raised to 4096.
std::uint64_t capped_dictionary(std::uint64_t dictionary, std::uint64_t output) {
    return std::max(std::min(dictionary, output), MIN_DICTIONARY);
}

// Bytes 1 to 4 hold the size in little-endian order, after a first byte with other settings: 00 00
// 00 04 gives 4 << 24, or 64 MiB. Each byte is widened before the shift so that the top one cannot
// run into a sign bit. Properties that are too short give 0.
std::uint64_t lzma_dictionary(std::span<const std::uint8_t> props) {
    if (props.size() < 5) return 0;
    return std::uint64_t{props[1]} | std::uint64_t{props[2]} << 8 | std::uint64_t{props[3]} << 16 |
           std::uint64_t{props[4]} << 24;
}

// LZMA and LZMA2 share everything but the calls into 7-Zip's decoder.
template <bool TWO>
class LzmaStream final : public Stream {
public:
    // Frees the probabilities alone: the dictionary that `dic` points to belongs to `dictionary_`.
    // It also runs after an init that failed halfway, which works because `state_` starts zeroed.
    ~LzmaStream() override {
        if constexpr (TWO) {
            Lzma2Dec_FreeProbs(&state_, &ALLOCATOR);
        } else {
            LzmaDec_FreeProbs(&state_, &ALLOCATOR);
        }
    }

    Result<> init(std::unique_ptr<Stream> input, std::span<const std::uint8_t> props, std::uint64_t output) {
        left_ = output;
        std::uint64_t dictionary = 0;
        if constexpr (TWO) {
            Lzma2Dec_Construct(&state_);
            // lzma2_dictionary gives 0 for a property it does not know, so the assignment doubles
            // as the check.
            if (props.size() != 1 || (dictionary = lzma2_dictionary(props[0])) == 0) {
                return fail("unsupported LZMA2 properties");
            }
            if (Lzma2Dec_AllocateProbs(&state_, props[0], &ALLOCATOR) != SZ_OK) return fail("unsupported LZMA2 properties");
        } else {
            LzmaDec_Construct(&state_);
            if (props.size() != 5) return fail("unsupported LZMA properties");
            dictionary = lzma_dictionary(props);
            if (LzmaDec_AllocateProbs(&state_, props.data(), 5, &ALLOCATOR) != SZ_OK) {
                return fail("unsupported LZMA properties");
            }
        }
        std::uint64_t size = capped_dictionary(dictionary, output);
        // The test is on the capped size, so a large declared dictionary still passes when the
        // output is small. The message names the declared size, the one the archive was packed
        // with.
        if (size > MAX_DECODER_MEMORY) return fail(fmt::format("the dictionary of {} bytes is too large", dictionary));
        TRY(dictionary_.allocate(static_cast<std::size_t>(size)));
        // AllocateProbs leaves the dictionary to its caller, so pointer and size have to be set by
        // hand before anything is decoded.
        decoder().dic = dictionary_.data;
        decoder().dicBufSize = dictionary_.size;
        if constexpr (TWO) {
            Lzma2Dec_Init(&state_);
        } else {
            LzmaDec_Init(&state_);
        }
        return input_.init(std::move(input), INPUT_BUFFER);
    }

    // Fills `into` completely unless fewer than that many bytes are left of the output; once
    // `left_` is 0 it returns 0 without touching the input.
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        std::size_t produced = 0;
        while (produced < wanted) {
            // An exhausted input is no error yet: the decoder may still hold the rest of a match
            // to write out. Only a turn that neither reads nor writes decides that data is
            // missing.
            bool more = TRY(input_.ensure());
            // `out` and `in` go in as the room and the bytes on offer, and come back as the counts
            // written and consumed.
            SizeT out = wanted - produced;
            SizeT in = input_.available();
            ELzmaStatus status;
            SRes rc;
            if constexpr (TWO) {
                // LZMA_FINISH_ANY lets the output stop anywhere, even inside a match, since the
                // caller's buffer may end before the stream does.
                rc = Lzma2Dec_DecodeToBuf(&state_, into.data() + produced, &out, input_.data(), &in, LZMA_FINISH_ANY,
                                          &status);
            } else {
                rc = LzmaDec_DecodeToBuf(&state_, into.data() + produced, &out, input_.data(), &in, LZMA_FINISH_ANY,
                                         &status);
            }
            if (rc != SZ_OK) return damaged_data(TWO ? "LZMA2" : "LZMA", "the decoder refused it");
            input_.consume(in);
            produced += out;
            if (out == 0 && in == 0) {
                // An end marker is an error only while output is still owed. One that follows the
                // last byte is not looked at, as the loop has ended by then.
                if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
                    return damaged_data(TWO ? "LZMA2" : "LZMA", "the stream ends before its size");
                }
                if (!more) return damaged_data(TWO ? "LZMA2" : "LZMA", "the packed data ends early");
            }
        }
        left_ -= produced;
        return produced;
    }

private:
    // LZMA2's state wraps an LZMA decoder, and the dictionary fields sit in that inner one.
    CLzmaDec& decoder() {
        if constexpr (TWO) {
            return state_.decoder;
        } else {
            return state_;
        }
    }

    std::conditional_t<TWO, CLzma2Dec, CLzmaDec> state_{};
    Buffer dictionary_;
    InputBuffer input_;
    std::uint64_t left_ = 0;
};

// Copy: the packed bytes are the data.
class CopyStream final : public Stream {
public:
    CopyStream(std::unique_ptr<Stream> input, std::uint64_t output) : input_(std::move(input)), left_(output) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        std::size_t got = 0;
        while (got < wanted) {
            // Loops over short reads, so that the caller gets all it asked for up to the declared
            // size; packed bytes beyond that size are left unread.
            std::size_t n = TRY(input_->read(into.subspan(got, wanted - got)));
            if (n == 0) return damaged_data("stored", "the packed data ends early");
            got += n;
        }
        left_ -= got;
        return got;
    }

private:
    std::unique_ptr<Stream> input_;
    std::uint64_t left_;
};

// BCJ (x86) and Delta: filters that convert bytes in place.
class FilterStream final : public Stream {
public:
    // Swap2 and Swap4 reverse the bytes of each 2- or 4-byte word; a branch
    // filter turns the absolute call targets 7-Zip wrote back into relative
    // ones, for its processor.
    enum class Kind { X86, Delta, Branch, Swap2, Swap4 };
    // `branch` has to be given for Kind::Branch, where convert calls it without a check; the other
    // kinds ignore it.
    Result<> init(Kind kind, std::unique_ptr<Stream> input, std::span<const std::uint8_t> props, std::uint64_t output,
                  z7_Func_BranchConv branch = nullptr) {
        kind_ = kind;
        branch_ = branch;
        input_ = std::move(input);
        left_ = output;
        if (kind == Kind::Delta) {
            if (props.size() != 1) return fail("unsupported Delta properties");
            // The property byte holds the distance less one: 0 means 1, 3 means 4, and 255 means
            // 256, so a distance of zero cannot occur.
            distance_ = props[0] + 1u;
            Delta_Init(delta_);
        } else if (kind == Kind::Swap2 || kind == Kind::Swap4) {
            // Picks the swap's vector loop for this processor, once.
            static const bool prepared = (z7_SwapBytesPrepare(), true);
            (void)prepared;
        }
        if (kind != Kind::Delta && !props.empty()) {
            // A start offset other than 0, which 7-Zip writes only when told to.
            return fail("unsupported branch filter properties");
        }
        return buffer_.allocate(FILTER_BUFFER);
    }

    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // New bytes are converted only when the last converted ones have all been handed out. A
        // read may therefore return less than was asked, and callers have to loop.
        if (ready_begin_ == ready_end_) TRY(refill());
        std::size_t n = std::min(into.size(), ready_end_ - ready_begin_);
        // Keeps the output to its declared size even if the input delivers more.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        std::memcpy(into.data(), buffer_.data + ready_begin_, n);
        ready_begin_ += n;
        left_ -= n;
        return n;
    }

private:
    // Converts the buffer's first `filled_` bytes; how many of them are done
    // (the rest wait for more bytes, unless the input has `ended`).
    std::size_t convert(bool ended) {
        // Delta converts every byte it is given; the other kinds lower this to what they could
        // finish.
        std::size_t done = filled_;
        switch (kind_) {
        case Kind::Delta:
            Delta_Decode(delta_, distance_, buffer_.data, filled_);
            break;
        case Kind::X86:
            // The converter returns a pointer to the first byte it did not finish, and the
            // distance from the buffer's start is the count. `x86_state_` carries what it must
            // remember across the cut between two buffers.
            done = static_cast<std::size_t>(z7_BranchConvSt_X86_Dec(buffer_.data, filled_, position_, &x86_state_) -
                                            buffer_.data);
            break;
        case Kind::Branch:
            done = static_cast<std::size_t>(branch_(buffer_.data, filled_, position_) - buffer_.data);
            break;
        // The buffer is allocated aligned and always converted from its
        // start, as the word swaps need.
        case Kind::Swap2:
            // With 7 bytes in the buffer 6 are swapped, and the last waits for its partner.
            done = filled_ - filled_ % 2;
            z7_SwapBytes2(reinterpret_cast<UInt16*>(buffer_.data), done / 2);
            break;
        case Kind::Swap4:
            // With 10 bytes in the buffer 8 are swapped and 2 wait.
            done = filled_ - filled_ % 4;
            z7_SwapBytes4(reinterpret_cast<UInt32*>(buffer_.data), done / 4);
            break;
        }
        // The last few bytes of the stream are no whole instruction or word:
        // 7-Zip left them as they were.
        if (ended) done = filled_;
        // Advances by the converted bytes only, because the waiting ones are converted next time
        // and need their own place in the stream: branch targets are worked out from that
        // position. It wraps at 32 bits, as the addresses do.
        position_ += static_cast<std::uint32_t>(done);
        return done;
    }

    Result<> refill() {
        // The bytes not yet converted (an instruction cut by the buffer's
        // end) move to the front.
        std::size_t tail = filled_ - ready_end_;
        // If 1048573 of 1048576 bytes were converted, the last 3 go to the front and new data
        // follows them. Source and target may overlap, hence memmove.
        std::memmove(buffer_.data, buffer_.data + ready_end_, tail);
        filled_ = tail;
        bool ended = false;
        // Reading until the buffer is full means that convert sees a partly filled one only at the
        // end of the input.
        while (filled_ < buffer_.size) {
            std::size_t n = TRY(input_->read(std::span(buffer_.data + filled_, buffer_.size - filled_)));
            if (n == 0) {
                ended = true;
                break;
            }
            filled_ += n;
        }
        std::size_t converted = convert(ended);
        ready_begin_ = 0;
        ready_end_ = converted;
        // Nothing converted is the normal end when `left_` is 0, and read then returns 0. With
        // output still owed it would look like an end to the caller, so it is reported here.
        if (converted == 0 && left_ > 0) return damaged_data("filtered", "the data ends early");
        return {};
    }

    Kind kind_ = Kind::X86;
    z7_Func_BranchConv branch_ = nullptr;
    std::unique_ptr<Stream> input_;
    std::uint64_t left_ = 0;
    Buffer buffer_;
    // In order, ready_begin_ <= ready_end_ <= filled_ <= buffer_.size. Bytes between the first two
    // are converted and not yet handed out; those from ready_end_ to filled_ still wait for
    // conversion.
    std::size_t filled_ = 0, ready_begin_ = 0, ready_end_ = 0;
    unsigned distance_ = 1;
    // Holds the latest decoded bytes, so that a delta continues across refills; clearing it
    // between buffers would corrupt the data after each cut.
    Byte delta_[DELTA_STATE_SIZE]{};
    std::uint32_t position_ = 0;
    std::uint32_t x86_state_ = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
};

// The decoder of a branch filter other than x86's, from 7-Zip's Bra.c and
// BraIA64.c; nothing for other methods.
z7_Func_BranchConv branch_decoder(std::uint64_t id) {
    // Both method_supported and Builder::coder ask here, so a filter added to this switch is known
    // to both. X86 is absent because its converter takes an extra state argument and has its own
    // Kind.
    switch (id) {
    case method::ARM64: return z7_BranchConv_ARM64_Dec;
    case method::RISCV: return z7_BranchConv_RISCV_Dec;
    case method::ARM: return z7_BranchConv_ARM_Dec;
    case method::ARMT: return z7_BranchConv_ARMT_Dec;
    case method::PPC: return z7_BranchConv_PPC_Dec;
    case method::SPARC: return z7_BranchConv_SPARC_Dec;
    case method::IA64: return z7_BranchConv_IA64_Dec;
    default: return nullptr;
    }
}

// PPMd (variant H with 7-Zip's range coder).
class PpmdStream final : public Stream {
public:
    ~PpmdStream() override { Ppmd7_Free(&model_, &ALLOCATOR); }

    Result<> init(std::unique_ptr<Stream> input, std::span<const std::uint8_t> props, std::uint64_t output) {
        // Comes before the first early return, so that the destructor's Ppmd7_Free finds a model
        // without memory and not a half-built one.
        Ppmd7_Construct(&model_);
        left_ = output;
        if (props.size() != 5) return fail("unsupported PPMd properties");
        unsigned order = props[0];
        std::uint64_t memory = lzma_dictionary(props);  // the same little-endian 32 bits
        if (order < PPMD7_MIN_ORDER || order > PPMD7_MAX_ORDER || memory < PPMD7_MIN_MEM_SIZE ||
            memory > PPMD7_MAX_MEM_SIZE) {
            return fail("unsupported PPMd properties");
        }
        if (memory > MAX_DECODER_MEMORY) return fail(fmt::format("the PPMd model of {} bytes is too large", memory));
        if (!Ppmd7_Alloc(&model_, static_cast<UInt32>(memory), &ALLOCATOR)) {
            return fail(fmt::format("out of memory ({} bytes for a decoder)", memory));
        }
        // Input and reader have to be ready before the range decoder starts, because
        // Ppmd7z_RangeDec_Init already reads bytes through them.
        TRY(input_.init(std::move(input), INPUT_BUFFER));
        reader_.vt.Read = &ByteReader::read_byte;
        // The reader points back at this object and the model points at the reader, so a
        // PpmdStream has to stay at its address after init; Builder keeps it on the heap.
        reader_.owner = this;
        model_.rc.dec.Stream = &reader_.vt;
        if (!Ppmd7z_RangeDec_Init(&model_.rc.dec)) return damaged_data("PPMd", "its first bytes are wrong");
        // A failed read reaches the range decoder as a zero byte, which it may well accept, so the
        // stored error is looked at separately.
        if (error_) return std::unexpected(*error_);
        Ppmd7_Init(&model_, order);
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        for (std::size_t i = 0; i < n; ++i) {
            int symbol = Ppmd7z_DecodeSymbol(&model_);
            // Tested before the symbol so that the caller learns of the read error itself and not
            // of the damage it seems to cause.
            if (error_) return std::unexpected(*error_);
            // A negative symbol is the decoder's end mark or an error. `ended_` catches a symbol
            // that looks valid but was decoded from a zero supplied after the input ran out.
            if (symbol < 0 || ended_) return damaged_data("PPMd", "the stream ends early or is wrong");
            into[i] = static_cast<std::uint8_t>(symbol);
        }
        left_ -= n;
        return n;
    }

private:
    struct ByteReader {
        // Has to stay the first member: read_byte gets a pointer to it and casts that to the whole
        // ByteReader.
        IByteIn vt;
        PpmdStream* owner;
        static Byte read_byte(IByteInPtr p) {
            auto* self = reinterpret_cast<const ByteReader*>(p)->owner;
            // The C callback can return nothing but a byte, so failures are kept in `error_` or
            // `ended_`, and each later call gives 0 without reading again.
            if (self->error_ || self->ended_) return 0;
            auto more = self->input_.ensure();
            if (!more) {
                self->error_ = std::move(more).error();
                return 0;
            }
            if (!*more) {
                self->ended_ = true;
                return 0;
            }
            Byte b = *self->input_.data();
            self->input_.consume(1);
            return b;
        }
    };

    CPpmd7 model_{};
    InputBuffer input_;
    ByteReader reader_{};
    std::uint64_t left_ = 0;
    std::optional<Error> error_;
    bool ended_ = false;
};

// BCJ2: the main stream with its calls and jumps taken out into two streams
// of their own and a range-coded stream saying which were converted.
class Bcj2Stream final : public Stream {
public:
    // Expects four inputs in the decoder's own order: main, call, jump and range-coded stream.
    // Builder::coder collects them by rising input number.
    Result<> init(std::vector<std::unique_ptr<Stream>> inputs, std::uint64_t output) {
        left_ = output;
        for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) {
            inputs_[i] = std::move(inputs[i]);
            // Multiples of 4, as the decoder needs for the call and jump streams.
            TRY(buffers_[i].allocate(i == BCJ2_STREAM_MAIN ? FILTER_BUFFER : INPUT_BUFFER));
        }
        Bcj2Dec_Init(&state_);
        // Equal pointers mean an empty buffer, which makes the decoder ask for each stream when it
        // first needs it.
        for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) state_.bufs[i] = state_.lims[i] = buffers_[i].data;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
        if (wanted == 0) return 0;
        // The decoder writes straight into the caller's memory, so these pointers are set anew in
        // each call and mean nothing after it.
        state_.dest = into.data();
        state_.destLim = into.data() + wanted;
        while (state_.dest != state_.destLim) {
            if (Bcj2Dec_Decode(&state_) != SZ_OK) return damaged_data("BCJ2", "the decoder refused it");
            // A full output comes first: the decoder asks for more input of
            // the stream it has just used up even when the output is done.
            if (state_.dest == state_.destLim) break;
            // A state below BCJ2_NUM_STREAMS is the number of the stream that ran dry, and so the
            // index to refill. Other states leave nothing to supply while output is still missing.
            if (state_.state < BCJ2_NUM_STREAMS) {
                TRY(refill(state_.state));
            } else {
                return damaged_data("BCJ2", "the decoder stopped early");
            }
        }
        std::size_t produced = static_cast<std::size_t>(state_.dest - into.data());
        left_ -= produced;
        return produced;
    }

private:
    Result<> refill(unsigned stream) {
        Buffer& buffer = buffers_[stream];
        // What the decoder has not taken yet (part of a 32-bit address) stays.
        std::size_t kept = static_cast<std::size_t>(state_.lims[stream] - state_.bufs[stream]);
        // Must come before the read, which writes directly behind the kept bytes.
        std::memmove(buffer.data, state_.bufs[stream], kept);
        std::size_t got = TRY(inputs_[stream]->read(std::span(buffer.data + kept, buffer.size - kept)));
        if (got == 0) return damaged_data("BCJ2", "one of its streams ends early");
        // The decoder takes addresses 4 bytes at a time without looking at
        // what is left, so those buffers always hold whole addresses.
        while (BCJ2_IS_32BIT_STREAM(stream) && (kept + got) % 4 != 0) {
            // If the first read gives 10 bytes, 2 belong to a cut address and at least 2 more are
            // fetched. There is room for them, since the buffer's size is a multiple of 4 and the
            // filled part is not.
            std::size_t more = TRY(inputs_[stream]->read(std::span(buffer.data + kept + got, buffer.size - kept - got)));
            if (more == 0) return damaged_data("BCJ2", "an address stream ends inside an address");
            got += more;
        }
        // Set only after the reads have succeeded, so the decoder next sees the kept bytes
        // followed by the new ones.
        state_.bufs[stream] = buffer.data;
        state_.lims[stream] = buffer.data + kept + got;
        return {};
    }

    CBcj2Dec state_{};
    std::unique_ptr<Stream> inputs_[BCJ2_NUM_STREAMS];
    Buffer buffers_[BCJ2_NUM_STREAMS];
    std::uint64_t left_ = 0;
};

std::uint32_t expected_inputs(std::uint64_t method) { return method == method::BCJ2 ? 4 : 1; }

// Has to agree with the switch in Builder::coder: a method listed here without a case there would
// pass folder_supported and then fail when the folder is opened.
bool method_supported(std::uint64_t id) {
    switch (id) {
    case method::COPY:
    case method::DELTA:
    case method::X86:
    case method::BCJ2:
    case method::PPMD:
    case method::LZMA:
    case method::LZMA2:
    case method::SWAP2:
    case method::SWAP4:
        return true;
    default:
        return branch_decoder(id) != nullptr;
    }
}

// coder and input call each other down the tree. Take coder 0 as an x86 filter and coder 1 as
// LZMA, with a bond from input 0 to coder 1 and input 1 packed: coder(0) asks input(0), which
// builds coder(1), whose input(1) is a PackStream. `base` is the place in the source from which
// pack offsets count.
struct Builder {
    const Header& header;
    const Folder& folder;
    const ByteSource& source;
    std::uint64_t base;

    Result<std::unique_ptr<Stream>> input(std::uint32_t index) {
        // `index` numbers the inputs of all the folder's coders in one row. A bonded input takes
        // another coder's output; one without a bond has to be among the packed inputs.
        for (const Bond& bond : folder.bonds) {
            if (bond.in_index == index) return coder(bond.out_coder);
        }
        for (std::size_t p = 0; p < folder.packed_inputs.size(); ++p) {
            if (folder.packed_inputs[p] != index) continue;
            std::uint64_t stream = folder.first_pack_stream + p;
            if (stream >= header.pack_sizes.size()) return fail("damaged archive header: a packed stream is missing");
            return std::make_unique<PackStream>(source, base + header.pack_offsets[stream], header.pack_sizes[stream]);
        }
        return fail("damaged archive header: a coder input is not connected");
    }

    Result<std::unique_ptr<Stream>> coder(std::uint32_t index) {
        const Coder& c = folder.coders[index];
        // Each coder has one output and its own size, which limits its stream; for an inner coder
        // this is the size of the intermediate data, not of the folder.
        std::uint64_t output = folder.unpack_sizes[index];
        if (!method_supported(c.method)) return fail(fmt::format("unsupported coder {}", method_name(c.method)));
        // Checked before any input is followed, because the code below takes four inputs for BCJ2
        // and one for the rest regardless of what the header says.
        if (c.in_streams != expected_inputs(c.method)) return fail("damaged archive header: a coder's inputs are wrong");
        std::uint32_t first = folder.first_input(index);
        if (c.method == method::BCJ2) {
            std::vector<std::unique_ptr<Stream>> inputs;
            // The four inputs have consecutive numbers and may each lead to a different decoder or
            // straight to packed data.
            for (std::uint32_t i = 0; i < 4; ++i) inputs.push_back(TRY(input(first + i)));
            auto stream = std::make_unique<Bcj2Stream>();
            TRY(stream->init(std::move(inputs), output));
            return stream;
        }
        // The input's whole chain is built before the coder that reads from it. If a later init
        // fails, the unique_ptrs release what was built so far.
        auto in = TRY(input(first));
        switch (c.method) {
        case method::COPY:
            return std::make_unique<CopyStream>(std::move(in), output);
        case method::LZMA: {
            auto stream = std::make_unique<LzmaStream<false>>();
            TRY(stream->init(std::move(in), c.properties, output));
            return stream;
        }
        case method::LZMA2: {
            auto stream = std::make_unique<LzmaStream<true>>();
            TRY(stream->init(std::move(in), c.properties, output));
            return stream;
        }
        case method::PPMD: {
            auto stream = std::make_unique<PpmdStream>();
            TRY(stream->init(std::move(in), c.properties, output));
            return stream;
        }
        case method::X86:
        case method::DELTA:
        case method::SWAP2:
        case method::SWAP4: {
            const FilterStream::Kind kind = c.method == method::X86     ? FilterStream::Kind::X86
                                            : c.method == method::DELTA ? FilterStream::Kind::Delta
                                            : c.method == method::SWAP2 ? FilterStream::Kind::Swap2
                                                                        : FilterStream::Kind::Swap4;
            auto stream = std::make_unique<FilterStream>();
            TRY(stream->init(kind, std::move(in), c.properties, output));
            return stream;
        }
        default:
            // The branch filters have no case of their own and are found by asking branch_decoder
            // again.
            if (auto branch = branch_decoder(c.method)) {
                auto stream = std::make_unique<FilterStream>();
                TRY(stream->init(FilterStream::Kind::Branch, std::move(in), c.properties, output, branch));
                return stream;
            }
            return fail(fmt::format("unsupported coder {}", method_name(c.method)));
        }
    }
};

}  // namespace

// Even properties give 2 and odd ones 3, shifted by half the property plus 11: 24 gives 2 << 23,
// or 16 MiB, and 25 gives 3 << 23, or 24 MiB. 40 is the one exception, 4 GiB less one byte. 0
// marks an unknown property and cannot be a real size, the least being 4096.
std::uint64_t lzma2_dictionary(std::uint8_t property) {
    if (property > 40) return 0;
    if (property == 40) return 0xFFFFFFFFu;
    return std::uint64_t{2u | (property & 1u)} << (property / 2 + 11);
}

bool folder_supported(const Folder& folder) { return first_unsupported_method(folder) == UINT64_MAX; }

// UINT64_MAX means that nothing is unsupported, so folder_supported compares with it. A folder
// without coders gives that value too.
std::uint64_t first_unsupported_method(const Folder& folder) {
    for (const Coder& c : folder.coders) {
        if (!method_supported(c.method)) return c.method;
    }
    return UINT64_MAX;
}

// Wider than method_supported: AES, Deflate and BZip2 count here, although open_folder cannot
// build them. A folder using one of these yields no undecodable_text and yet fails
// folder_supported.
bool launcher_decodes(std::uint64_t id) {
    switch (id) {
    case method::AES:
    case method::DEFLATE:
    case method::BZIP2:
        return true;
    default:
        return method_supported(id);
    }
}

std::optional<std::string> undecodable_text(const Header& header) {
    for (const Folder& folder : header.folders) {
        for (const Coder& c : folder.coders) {
            // The first method found settles the text, even if later folders use others. A filter
            // gets different advice because it stands in front of a compression method and does
            // not replace it.
            if (launcher_decodes(c.method)) continue;
            const std::string name = method_name(c.method);
            if (is_filter(c.method)) {
                return fmt::format("packed with the {} filter, which the launcher cannot unpack; repack with LZMA2 "
                                   "alone, or with BCJ in front of it for x86 programs",
                                   name);
            }
            return fmt::format("packed with the {} method, which the launcher cannot unpack; repack with LZMA2", name);
        }
    }
    return std::nullopt;
}

bool folder_encrypted(const Folder& folder) {
    // All coders are searched, since AES is one link of the chain and usually stands next to a
    // compression method.
    return std::ranges::any_of(folder.coders, [](const Coder& c) { return c.method == method::AES; });
}

bool every_folder_decodes(const Header& header) {
    // An archive without folders, such as one of empty files only, gives true.
    return std::ranges::all_of(header.folders,
                               [](const Folder& f) { return folder_supported(f) && !folder_encrypted(f); });
}

// Adds up, coder by coder, the buffers that the streams' init methods allocate, without allocating
// anything. The sizes have to be kept in step with those methods. LZMA2 with a 16 MiB dictionary
// and 1 MiB of output counts 1 MiB + 256 KiB + 32 KiB.
std::uint64_t folder_memory(const Folder& folder) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < folder.coders.size(); ++i) {
        const Coder& c = folder.coders[i];
        std::uint64_t output = folder.unpack_sizes[i];
        switch (c.method) {
        case method::LZMA:
            total += capped_dictionary(lzma_dictionary(c.properties), output) + INPUT_BUFFER + 32 * 1024;
            break;
        case method::LZMA2:
            // Properties of the wrong length count as 0, which capped_dictionary raises to the
            // minimum; the error itself comes from LzmaStream::init.
            total += capped_dictionary(c.properties.size() == 1 ? lzma2_dictionary(c.properties[0]) : 0, output) +
                     INPUT_BUFFER + 32 * 1024;
            break;
        case method::PPMD:
            total += lzma_dictionary(c.properties) + INPUT_BUFFER;
            break;
        case method::BCJ2:
            // One large buffer for the main stream and three input buffers, as in
            // Bcj2Stream::init: 1 MiB + 768 KiB.
            total += FILTER_BUFFER + 3 * INPUT_BUFFER;
            break;
        default:
            // Copy lands here too, although CopyStream has no buffer, so the sum for it is on the
            // high side.
            total += FILTER_BUFFER;
            break;
        }
    }
    return total;
}

Result<std::unique_ptr<Stream>> open_folder(const Header& header, std::uint32_t folder, const ByteSource& source,
                                            std::uint64_t base) {
    if (folder >= header.folders.size()) return fail("damaged archive header: a folder is missing");
    const Folder& f = header.folders[folder];
    Builder builder{header, f, source, base};
    // The main coder is the one whose output is the folder's data, so building it pulls in the
    // rest. The header is needed only during this call, while `source` must live as long as the
    // returned stream.
    return builder.coder(f.main_coder);
}

// Starts with a fresh decoder and an empty dictionary, so `offset` has to be a place where the
// LZMA2 data resets its dictionary. It counts from the start of the source, with no base added.
// The dictionary is capped by `unpacked`, so a 2 MiB segment takes 2 MiB even when the property
// says 16 MiB.
Result<std::unique_ptr<Stream>> open_lzma2_segment(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                                   std::uint64_t unpacked, std::uint8_t property) {
    auto stream = std::make_unique<LzmaStream<true>>();
    const std::uint8_t props[1] = {property};
    TRY(stream->init(std::make_unique<PackStream>(source, offset, packed), props, unpacked));
    return stream;
}

Result<std::vector<std::uint8_t>> decode_folder_to_memory(const Header& header, std::uint32_t folder,
                                                          const ByteSource& source, std::uint64_t base,
                                                          std::uint64_t limit) {
    if (folder >= header.folders.size()) return fail("damaged archive header: a folder is missing");
    const Folder& f = header.folders[folder];
    // Refuses before the output vector is allocated. The limit also has to fit the uInt given to
    // crc32 below; read_header passes 256 MiB.
    if (f.unpack_size() > limit) return fail(fmt::format("the packed header of {} bytes is too large", f.unpack_size()));
    auto stream = TRY(open_folder(header, folder, source, base));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(f.unpack_size()));
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A stream may return less than asked, as FilterStream does at the end of its buffer, so
        // only 0 counts as the end.
        std::size_t n = TRY(stream->read(std::span(bytes).subspan(got)));
        if (n == 0) return fail("damaged archive: the packed header ends early");
        got += n;
    }
    // The CRC is optional in the header; without one the right length is all that is checked here.
    if (f.crc && crc32(0, bytes.data(), static_cast<uInt>(bytes.size())) != *f.crc) {
        return fail("damaged archive: the packed header's CRC does not match");
    }
    return bytes;
}

}  // namespace launcher::sevenz
