// Fuzz target that holds the decoder the program runs, the LZMA SDK's
// assembler decoder where the build has one, against the SDK's C decoder:
// the same LzmaDec.c built once more without Z7_LZMA_DEC_OPT, its functions
// renamed with a CDecoder_ prefix (CMakeLists.txt). An input is laid out as
// orepack-fuzz-decode's: the declared unpacked size (4 bytes, little-endian,
// folded into range), a seed (4 bytes) and the payload (5 property bytes and
// the LZMA stream). Both decoders must give the same result code, status,
// bytes and count of input used: in one LzmaDecode call, and call by call
// through a window that wraps, with the input and the output cut into the
// same pieces of random sizes (drawn from the seed), down to one byte; and
// after each call that succeeded the same decoder state. Call by call, a
// third decoder state is passed from one decoder to the other between calls
// (in turns drawn from the seed), as the program does when it changes to the
// faster one mid-stream, and must agree with both.

#include "fuzz_support.h"

#include <LzmaDec.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" {
SRes CDecoder_LzmaDecode(Byte* dest, SizeT* destLen, const Byte* src, SizeT* srcLen,
                         const Byte* propData, unsigned propSize, ELzmaFinishMode finishMode,
                         ELzmaStatus* status, ISzAllocPtr alloc);
SRes CDecoder_LzmaDec_DecodeToDic(CLzmaDec* p, SizeT dicLimit, const Byte* src, SizeT* srcLen,
                                  ELzmaFinishMode finishMode, ELzmaStatus* status);
}

namespace {

// NOLINTBEGIN(cppcoreguidelines-no-malloc): the SDK's allocator contract
const ISzAlloc allocator = {[](ISzAllocPtr, size_t bytes) { return std::malloc(bytes); },
                            [](ISzAllocPtr, void* address) { std::free(address); }};
// NOLINTEND(cppcoreguidelines-no-malloc)

using OneCall = decltype(&LzmaDecode);
using CallByCall = decltype(&LzmaDec_DecodeToDic);

struct Outcome {
    SRes code = SZ_OK;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SizeT used = 0;
    std::vector<std::uint8_t> bytes;
};

Outcome decodeInOneCall(OneCall decode, std::span<const std::uint8_t> payload, std::uint32_t size)
{
    Outcome outcome;
    outcome.bytes.resize(std::max<std::size_t>(size, 1));
    SizeT produced = size;
    outcome.used = payload.size() - LZMA_PROPS_SIZE;
    outcome.code =
        decode(outcome.bytes.data(), &produced, payload.data() + LZMA_PROPS_SIZE, &outcome.used,
               payload.data(), LZMA_PROPS_SIZE, LZMA_FINISH_END, &outcome.status, &allocator);
    outcome.bytes.resize(produced);
    return outcome;
}

void requireSame(const Outcome& program, const Outcome& c, const char* how)
{
    fuzz::require(program.code == c.code, how);
    fuzz::require(program.status == c.status, how);
    fuzz::require(program.used == c.used, how);
    fuzz::require(program.bytes == c.bytes, how);
}

// Sizes of 1 to 2^k, drawn from the seed.
class Pieces {
public:
    explicit Pieces(std::uint32_t seed)
        : state_(seed | 1U), largest_(std::size_t{1} << (seed % 18U))
    {
    }

    std::size_t next(std::size_t atMost)
    {
        state_ ^= state_ << 13U;
        state_ ^= state_ >> 17U;
        state_ ^= state_ << 5U;
        return std::min(atMost, 1 + state_ % largest_);
    }

private:
    std::uint32_t state_;
    std::size_t largest_;
};

// One decoder's state, its probabilities and its window.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> properties, std::size_t window) : window_(window)
    {
        LzmaDec_CONSTRUCT(&state);
        fuzz::require(
            LzmaDec_AllocateProbs(&state, properties.data(), LZMA_PROPS_SIZE, &allocator) == SZ_OK,
            "properties that decode were refused");
        state.dic = window_.data();
        state.dicBufSize = window_.size();
        LzmaDec_Init(&state);
    }
    ~Decoder()
    {
        LzmaDec_FreeProbs(&state, &allocator);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&&) = delete;
    Decoder& operator=(Decoder&&) = delete;

    CLzmaDec state{};

private:
    std::vector<std::uint8_t> window_;
};

// What the decoder keeps between calls and must agree on after each call
// that succeeded.
void requireSameState(const CLzmaDec& program, const CLzmaDec& c)
{
    const bool same =
        program.range == c.range && program.code == c.code &&
        program.processedPos == c.processedPos && program.checkDicSize == c.checkDicSize &&
        std::equal(std::begin(program.reps), std::end(program.reps), std::begin(c.reps)) &&
        program.state == c.state && program.remainLen == c.remainLen &&
        program.tempBufSize == c.tempBufSize;
    fuzz::require(same, "the decoders' states differ after a call");
}

void decodeCallByCall(std::span<const std::uint8_t> payload, std::uint32_t size, std::uint32_t seed)
{
    CLzmaProps properties{};
    if (LzmaProps_Decode(&properties, payload.data(), LZMA_PROPS_SIZE) != SZ_OK) {
        return; // the one-call comparison covers refused properties
    }
    // At least the dictionary, unless the output is smaller, so that a
    // window smaller than the output wraps.
    Pieces pieces(seed);
    const std::size_t window = std::max<std::size_t>(
        1, std::min<std::size_t>(
               size, std::max<std::size_t>(properties.dicSize, pieces.next(1U << 20U))));
    Decoder program(payload.first(LZMA_PROPS_SIZE), window);
    Decoder c(payload.first(LZMA_PROPS_SIZE), window);
    Decoder turns(payload.first(LZMA_PROPS_SIZE), window);
    std::uint32_t calls = 0;
    const std::span<const std::uint8_t> stream = payload.subspan(LZMA_PROPS_SIZE);
    std::size_t read = 0;
    std::uint64_t produced = 0;
    for (;;) {
        if (program.state.dicPos == window) {
            program.state.dicPos = 0;
            c.state.dicPos = 0;
            turns.state.dicPos = 0;
        }
        const SizeT start = program.state.dicPos;
        const std::size_t limit =
            produced == size
                ? 0
                : pieces.next(std::min<std::uint64_t>(window - start, size - produced));
        const bool last = produced + limit == size;
        const ELzmaFinishMode finish = last ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        const std::size_t offered = read == stream.size() ? 0 : pieces.next(stream.size() - read);

        struct Side {
            CLzmaDec* state = nullptr;
            CallByCall decode = nullptr;
            Outcome outcome;
        };
        const bool cTakesThisTurn = ((seed >> (calls++ % 32U)) & 1U) != 0;
        std::array<Side, 3> sides{
            {{&program.state, LzmaDec_DecodeToDic, {}},
             {&c.state, CDecoder_LzmaDec_DecodeToDic, {}},
             {&turns.state,
              cTakesThisTurn ? CDecoder_LzmaDec_DecodeToDic : LzmaDec_DecodeToDic,
              {}}}};
        for (Side& side : sides) {
            side.outcome.used = offered;
            side.outcome.code = side.decode(side.state, start + limit, stream.data() + read,
                                            &side.outcome.used, finish, &side.outcome.status);
            side.outcome.bytes.assign(side.state->dic + start,
                                      side.state->dic + side.state->dicPos);
        }
        const Outcome& outcome = sides[0].outcome;
        requireSame(outcome, sides[1].outcome, "the decoders differ on a call");
        requireSame(outcome, sides[2].outcome, "the decoders taking turns differ on a call");
        if (outcome.code != SZ_OK) {
            return;
        }
        requireSameState(program.state, c.state);
        requireSameState(program.state, turns.state);
        read += outcome.used;
        produced += outcome.bytes.size();
        const bool stuck = outcome.used == 0 && outcome.bytes.empty();
        const bool needsInput = outcome.status == LZMA_STATUS_NEEDS_MORE_INPUT;
        if (outcome.status == LZMA_STATUS_FINISHED_WITH_MARK || (produced == size && !needsInput) ||
            (needsInput && read == stream.size()) || stuck) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = fuzz::readDecodeInput(std::span(data, size));
    if (!input || input->payload.size() < LZMA_PROPS_SIZE) {
        return 0;
    }
    const auto [declaredSize, seed, payload] = *input;

    requireSame(decodeInOneCall(LzmaDecode, payload, declaredSize),
                decodeInOneCall(CDecoder_LzmaDecode, payload, declaredSize),
                "the decoders differ in one LzmaDecode call");
    decodeCallByCall(payload, declaredSize, seed);
    return 0;
}
