// Fuzz target over the decoding step alone, against the SDK's one-call
// decoder. An input is the declared unpacked size (4 bytes, little-endian,
// folded into range), a seed (4 bytes) that chooses where the payload is cut
// into pieces, and the payload: 5 property bytes and the LZMA stream.
// lzma::decompress, once into a buffer of the whole output, once through its
// own window and once through the window with each stretch kept on a second
// thread, must give LzmaDecode's result code and exactly the bytes
// LzmaDecode produced, whatever the pieces, down to one byte; and the CRC-32
// taken piece by piece must be the one of the whole output; and each stretch
// must stay untouched until the next one is handed over (checked where the
// keeper runs on the decoder's thread). The buffers are
// exactly as long as the program's, so AddressSanitizer sees any read or
// write past them.

#include "CRC32.h"
#include "LZMA.h"
#include "Worker.h"
#include "fuzz_support.h"
#include "packer.h"

#include <LzmaDec.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

struct OneCall {
    SRes code;
    std::vector<std::uint8_t> produced;
};

OneCall decodeInOneCall(std::span<const std::uint8_t> payload, std::uint32_t size)
{
    if (payload.size() < LZMA_PROPS_SIZE) {
        return {SZ_ERROR_INPUT_EOF, {}};
    }
    std::vector<std::uint8_t> output(std::max<std::size_t>(size, 1));
    SizeT outputLength = size;
    SizeT inputLength = payload.size() - LZMA_PROPS_SIZE;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // NOLINTBEGIN(cppcoreguidelines-no-malloc): the SDK's allocator contract
    const ISzAlloc allocator = {[](ISzAllocPtr, size_t bytes) { return std::malloc(bytes); },
                                [](ISzAllocPtr, void* address) { std::free(address); }};
    // NOLINTEND(cppcoreguidelines-no-malloc)
    const SRes code =
        LzmaDecode(output.data(), &outputLength, payload.data() + LZMA_PROPS_SIZE, &inputLength,
                   payload.data(), LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &allocator);
    output.resize(outputLength);
    return {code, output};
}

// Cuts the payload into pieces of 1 to 2^k bytes, drawn from `seed`.
class PieceReader {
public:
    PieceReader(std::span<const std::uint8_t> payload, std::uint32_t seed)
        : payload_(payload), state_(seed | 1U), largest_(std::size_t{1} << (seed % 17U))
    {
    }

    std::size_t operator()(std::span<std::uint8_t> buffer)
    {
        state_ ^= state_ << 13U;
        state_ ^= state_ >> 17U;
        state_ ^= state_ << 5U;
        const std::size_t piece = 1 + state_ % largest_;
        const std::size_t count = std::min({buffer.size(), piece, payload_.size() - at_});
        std::copy_n(payload_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer.begin());
        at_ += count;
        return count;
    }

private:
    std::span<const std::uint8_t> payload_;
    std::uint32_t state_;
    std::size_t largest_;
    std::size_t at_ = 0;
};

enum class Into { wholeBuffer, window, windowThroughWorker };

void checkAgainst(const OneCall& expected, std::span<const std::uint8_t> payload,
                  std::uint32_t size, std::uint32_t seed, Into into)
{
    const bool intoWholeBuffer = into == Into::wholeBuffer;
    std::vector<std::uint8_t> output(std::max<std::size_t>(size, 1), 0);
    std::vector<std::uint8_t> kept(output.size(), 0);
    Crc32 crc;
    PieceReader pieces(payload, seed);
    std::uint64_t next = 0;
    // The keeper may still use a stretch until the next call: the decoder
    // must not have written over it by then.
    std::span<const std::uint8_t> previous;
    std::vector<std::uint8_t> previousBytes;
    const auto keep = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // On the second thread the decoder goes on meanwhile, as it may.
        fuzz::require(into == Into::windowThroughWorker ||
                          std::equal(previous.begin(), previous.end(), previousBytes.begin()),
                      "the decoder wrote over a stretch before the next call");
        previous = bytes;
        previousBytes.assign(bytes.begin(), bytes.end());
        fuzz::require(offset == next, "a stretch was skipped or repeated");
        fuzz::require(offset + bytes.size() <= size, "a stretch runs past the output");
        std::copy(bytes.begin(), bytes.end(), kept.begin() + static_cast<std::ptrdiff_t>(offset));
        crc.add(bytes);
        next += bytes.size();
    };
    // The program hands the stretches to a second thread (for outputs from
    // 4 KiB on in the fuzz build), which must keep them all the same.
    Worker worker(keep, into == Into::windowThroughWorker ? size : 0);
    const lzma::Keeper keeper =
        into == Into::windowThroughWorker ? lzma::Keeper(std::ref(worker)) : lzma::Keeper(keep);
    const lzma::Result result = lzma::decompress(
        payload.size(), std::ref(pieces), intoWholeBuffer ? output.data() : nullptr, size, keeper);

    fuzz::require(result.status != lzma::Status::unreadable, "a reader that never fails failed");
    fuzz::require(result.status != lzma::Status::noMemory, "no memory for a small window");
    const SRes code = result.status == lzma::Status::decoded ? SZ_OK : result.code;
    fuzz::require(code == expected.code, "the result differs from LzmaDecode's");
    fuzz::require(result.produced == expected.produced.size(),
                  "a different number of bytes came out than from LzmaDecode");
    fuzz::require(std::equal(expected.produced.begin(), expected.produced.end(), kept.begin()),
                  "the bytes differ from LzmaDecode's");
    if (intoWholeBuffer) {
        fuzz::require(
            std::equal(expected.produced.begin(), expected.produced.end(), output.begin()),
            "the caller's buffer differs from LzmaDecode's output");
    }
    if (code == SZ_OK) {
        crc.addZeros(size - result.produced);
        std::vector<std::uint8_t> whole = expected.produced;
        whole.resize(size, 0);
        fuzz::require(crc.value() == packer::crc32(whole),
                      "the CRC-32 taken piece by piece differs from an independent one");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fuzz::silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = fuzz::readDecodeInput(std::span(data, size));
    if (!input) {
        return 0;
    }
    const auto [declaredSize, seed, payload] = *input;

    const OneCall expected = decodeInOneCall(payload, declaredSize);
    checkAgainst(expected, payload, declaredSize, seed, Into::wholeBuffer);
    checkAgainst(expected, payload, declaredSize, seed, Into::window);
    checkAgainst(expected, payload, declaredSize, seed, Into::windowThroughWorker);
    return 0;
}
