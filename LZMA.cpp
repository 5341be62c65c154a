#include "LZMA.h"

#include "platform/Process.h"

#include <LzmaDec.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace {

void* Alloc(ISzAllocPtr /*unused*/, size_t size)
{
    return std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc): the SDK's allocator contract
}

void Free(ISzAllocPtr /*unused*/, void* address)
{
    std::free(address); // NOLINT(cppcoreguidelines-no-malloc): the SDK's allocator contract
}

const ISzAlloc allocator = {Alloc, Free};

} // namespace

#ifdef OREPACK_C_DECODER_BESIDE
extern "C" SRes CDecoder_LzmaDec_DecodeToDic(CLzmaDec* p, SizeT dicLimit, const Byte* src,
                                             SizeT* srcLen, ELzmaFinishMode finishMode,
                                             ELzmaStatus* status);
#endif

namespace {

// The decoders this build has, the one used first first.
#ifdef OREPACK_C_DECODER_BESIDE
constexpr std::array decoders = {&LzmaDec_DecodeToDic, &CDecoder_LzmaDec_DecodeToDic};
#else
constexpr std::array decoders = {&LzmaDec_DecodeToDic};
#endif

constexpr std::array<const char*, 18> resultNames = {
    "SZ_OK",
    "SZ_ERROR_DATA",
    "SZ_ERROR_MEM",
    "SZ_ERROR_CRC",
    "SZ_ERROR_UNSUPPORTED",
    "SZ_ERROR_PARAM",
    "SZ_ERROR_INPUT_EOF",
    "SZ_ERROR_OUTPUT_EOF",
    "SZ_ERROR_READ",
    "SZ_ERROR_WRITE",
    "SZ_ERROR_PROGRESS",
    "SZ_ERROR_FAIL",
    "SZ_ERROR_THREAD",
    "unknown error",
    "unknown error",
    "unknown error",
    "SZ_ERROR_ARCHIVE",
    "SZ_ERROR_NO_ARCHIVE",
};

} // namespace

const char* lzma::resultName(int code)
{
    const auto index = static_cast<unsigned>(code);
    return index < resultNames.size() ? resultNames.at(index) : "unknown error";
}

namespace {

lzma::Result failure(SRes result, std::uint64_t produced = 0)
{
    return {lzma::Status::failed, produced, result};
}

// The range coder starts with 5 bytes; LzmaDecode asks for them before it
// looks at the properties.
constexpr std::uint64_t rangeCoderStart = 5;

// Pieces of this size are passed on while still in the cache. A window
// holds at least two, so that the keeper may use one while the decoder
// fills the next, unless it holds the whole output.
constexpr std::size_t decodedChunkSize = 1U << 20U;
constexpr std::size_t inputSize = 1U << 16U;

// The payload as the decoder takes it: what is left of it, and a buffer of
// what has been read and not yet decoded.
class Input {
public:
    Input(const lzma::Reader& read, std::uint64_t size) : read_(read), left_(size) {}

    // Refills an empty buffer; false when the reader fails.
    [[nodiscard]] bool refill()
    {
        if (!pending_.empty() || left_ == 0) {
            return true;
        }
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, inputSize));
        const std::size_t got = read_(std::span(buffer_).first(wanted));
        if (got == 0 || got > wanted) {
            return false;
        }
        left_ -= got;
        pending_ = std::span(buffer_).first(got);
        return true;
    }

    [[nodiscard]] std::span<const std::uint8_t> pending() const
    {
        return pending_;
    }
    void consume(std::size_t count)
    {
        pending_ = pending_.subspan(count);
    }
    [[nodiscard]] bool exhausted() const
    {
        return pending_.empty() && left_ == 0;
    }

private:
    const lzma::Reader& read_;
    std::uint64_t left_;
    std::array<std::uint8_t, inputSize> buffer_{};
    std::span<const std::uint8_t> pending_;
};

// The SDK's decoder state with its probability tables, and the window when
// the decoder owns one.
class Decoder {
public:
    Decoder()
    {
        LzmaDec_CONSTRUCT(&state);
    }
    ~Decoder()
    {
        LzmaDec_FreeProbs(&state, &allocator);
        platform::freeWindow(window_, windowSize_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&&) = delete;
    Decoder& operator=(Decoder&&) = delete;

    // The dictionary is `dst` when given, or a window of its own.
    [[nodiscard]] bool useDictionary(std::uint8_t* dst, std::uint64_t dstSize)
    {
        if (dst != nullptr) {
            state.dic = dst;
            state.dicBufSize = dstSize;
            return true;
        }
        // The decoder needs a window at least the dictionary's size, and
        // may have a larger one: with room for two whole chunks a small
        // dictionary does not shrink them, so the keeper is not called, nor
        // the output written, thousands of times per MiB.
        const std::uint64_t size = std::max<std::uint64_t>(
            1, std::min<std::uint64_t>(
                   std::max<std::uint64_t>(state.prop.dicSize, 2 * decodedChunkSize), dstSize));
        if (size > SIZE_MAX) {
            return false;
        }
        windowSize_ = static_cast<std::size_t>(size);
        window_ = platform::allocateWindow(windowSize_);
        state.dic = window_;
        state.dicBufSize = size;
        return window_ != nullptr;
    }

    // A window that holds the whole output never wraps, so a chunk may
    // take all of it; otherwise two must fit, one kept while the decoder
    // fills the other.
    [[nodiscard]] std::uint64_t chunk(std::uint64_t dstSize) const
    {
        const std::uint64_t room =
            state.dicBufSize >= dstSize ? state.dicBufSize : state.dicBufSize / 2;
        return std::max<std::uint64_t>(1, std::min<std::uint64_t>(decodedChunkSize, room));
    }

    CLzmaDec state{};

private:
    std::uint8_t* window_ = nullptr;
    std::size_t windowSize_ = 0;
};

using DecodeToDic = decltype(&LzmaDec_DecodeToDic);

// Times the decoder in use and the other on the same stretch from the same
// decoder state, and puts the state back as it was each time: the decoder's
// variables, its probabilities, and the window's bytes the stretch takes,
// which hold the bytes a window's length back until the decoder writes over
// them, and which a match from that far back still reads. The other
// runs first: the one that runs later finds the stretch's input and the
// dictionary it reads in the cache, which favours the decoder in use, so
// that only a clear gain changes it. Only for the usual probability tables:
// a stream with many literal contexts has megabytes of them.
class Race {
public:
    explicit Race(const CLzmaDec& state)
    {
        constexpr std::uint32_t mostProbs = 1U << 16U;
        if (state.numProbs > mostProbs) {
            return;
        }
        try {
            probs_.resize(state.numProbs);
            window_.resize(lzma::DecoderChoice::probeBytes);
        } catch (const std::bad_alloc&) {
            probs_.clear(); // no probes: the decoder in use decodes it all
        }
    }

    [[nodiscard]] bool ready() const
    {
        return !probs_.empty();
    }

    struct Times {
        std::chrono::nanoseconds inUse;
        std::chrono::nanoseconds other;
    };

    Times run(CLzmaDec& state, DecodeToDic inUse, DecodeToDic other, SizeT limit,
              std::span<const std::uint8_t> input)
    {
        const CLzmaDec saved = state;
        std::copy_n(state.probs, probs_.size(), probs_.begin());
        const std::span<Byte> stretch(state.dic + state.dicPos, limit - state.dicPos);
        std::copy(stretch.begin(), stretch.end(), window_.begin());
        const auto timed = [&](DecodeToDic decode) {
            SizeT length = input.size();
            ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
            const auto began = std::chrono::steady_clock::now();
            (void)decode(&state, limit, input.data(), &length, LZMA_FINISH_ANY, &status);
            const auto took = std::chrono::steady_clock::now() - began;
            state = saved;
            std::copy(probs_.begin(), probs_.end(), state.probs);
            std::copy_n(window_.begin(), stretch.size(), stretch.begin());
            return took;
        };
        const auto otherTook = timed(other);
        return {timed(inUse), otherTook};
    }

private:
    std::vector<CLzmaProb> probs_;
    std::vector<Byte> window_;
};

// Tells the keeper that decoding has ended, before the window goes away.
class EndOfChunks {
public:
    EndOfChunks(const lzma::Keeper& keep, const std::uint64_t& produced)
        : keep_(keep), produced_(produced)
    {
    }
    ~EndOfChunks()
    {
        keep_(produced_, {});
    }
    EndOfChunks(const EndOfChunks&) = delete;
    EndOfChunks& operator=(const EndOfChunks&) = delete;
    EndOfChunks(EndOfChunks&&) = delete;
    EndOfChunks& operator=(EndOfChunks&&) = delete;

private:
    const lzma::Keeper& keep_;
    const std::uint64_t& produced_;
};

} // namespace

namespace lzma {

void DecoderChoice::probed(std::chrono::nanoseconds inUse, std::chrono::nanoseconds other)
{
    if (other * 10 < inUse * 9) {
        if (otherWonLast_) {
            inUse_ = this->other();
        }
        otherWonLast_ = !otherWonLast_;
        gap_ = 1;
    } else {
        otherWonLast_ = false;
        gap_ = std::min(gap_ * 2, longestGap);
    }
    untilProbe_ = gap_;
}

Result decompress(std::uint64_t srcSize, const Reader& read, std::uint8_t* dst,
                  std::uint64_t dstSize, const Keeper& keep)
{
    // Without its property bytes and the range coder's first bytes the
    // stream cannot begin; nothing past the payload is read to find out.
    if (srcSize < LZMA_PROPS_SIZE + rangeCoderStart) {
        return failure(SZ_ERROR_INPUT_EOF);
    }
    Input input(read, srcSize);
    std::array<std::uint8_t, LZMA_PROPS_SIZE> properties{};
    for (std::size_t have = 0; have < properties.size();) {
        if (!input.refill()) {
            return {Status::unreadable, 0};
        }
        const auto piece =
            input.pending().first(std::min(input.pending().size(), properties.size() - have));
        std::copy(piece.begin(), piece.end(),
                  properties.begin() + static_cast<std::ptrdiff_t>(have));
        input.consume(piece.size());
        have += piece.size();
    }

    Decoder decoder;
    CLzmaDec& state = decoder.state;
    if (const SRes result =
            LzmaDec_AllocateProbs(&state, properties.data(), LZMA_PROPS_SIZE, &allocator);
        result != SZ_OK) {
        return failure(result);
    }
    if (!decoder.useDictionary(dst, dstSize)) {
        return {Status::noMemory, 0};
    }
    LzmaDec_Init(&state);

    std::uint64_t produced = 0;
    const EndOfChunks end(keep, produced);
    Race race(state);
    DecoderChoice choice(race.ready() ? decoders.size() : 1);
    for (;;) {
        if (state.dicPos == state.dicBufSize) {
            state.dicPos = 0;
        }
        // Up to the end of the output the stream may stop anywhere; at the
        // end it must be complete, as with LzmaDecode's LZMA_FINISH_END.
        const std::uint64_t room =
            std::min<std::uint64_t>(state.dicBufSize - state.dicPos, decoder.chunk(dstSize));
        const bool last = dstSize - produced <= room;
        const SizeT start = state.dicPos;
        const SizeT limit = start + (last ? dstSize - produced : room);
        if (choice.probeDue() && !last) {
            if (!input.refill()) {
                return {Status::unreadable, produced};
            }
            const SizeT stretch = start + std::min<SizeT>(limit - start, DecoderChoice::probeBytes);
            const Race::Times times =
                race.run(state, decoders.at(choice.inUse()), decoders.at(choice.other()), stretch,
                         input.pending());
            choice.probed(times.inUse, times.other);
        }
        const DecodeToDic decode = decoders.at(choice.inUse());
        SRes result = SZ_OK;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        // A chunk is filled from as many pieces of input as it takes, so
        // that well-packed data is not handed over in small chunks.
        do {
            if (!input.refill()) {
                return {Status::unreadable, produced};
            }
            SizeT inputLength = input.pending().size();
            result = decode(&state, limit, input.pending().data(), &inputLength,
                            last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
            input.consume(inputLength);
        } while (result == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT && !input.exhausted());
        choice.chunkDecoded();
        if (state.dicPos > start) {
            keep(produced, std::span<const std::uint8_t>(state.dic + start, state.dicPos - start));
            produced += state.dicPos - start;
        }
        if (result != SZ_OK) {
            return failure(result, produced);
        }
        if (status == LZMA_STATUS_FINISHED_WITH_MARK ||
            (last && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK && state.dicPos == limit)) {
            return {Status::decoded, produced};
        }
        if (status == LZMA_STATUS_NEEDS_MORE_INPUT && input.exhausted()) {
            return failure(SZ_ERROR_INPUT_EOF, produced);
        }
    }
}

} // namespace lzma
