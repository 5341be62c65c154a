#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace lzma {

// Supplies the payload (5 property bytes, then the LZMA stream) in pieces:
// fills the front of `buffer` and returns how many bytes it put there, at
// least one while the payload lasts; 0 means the payload could not be read.
using Reader = std::function<std::size_t(std::span<std::uint8_t> buffer)>;

// Takes each chunk of decoded bytes, in order, with its offset in the
// output. A chunk stays as it is in the decoder's window until the next
// call, so the keeper may go on using it while the decoder fills the next
// one. Before its window goes away the decoder calls once more with no
// bytes.
using Keeper = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

enum class Status {
    decoded,
    unreadable, // the reader failed before the payload's end
    noMemory,   // no memory for the decoder's window
    failed,     // the decoder reported an error: `code`
};

struct Result {
    Status status = Status::failed;
    std::uint64_t produced = 0; // bytes decoded, which is less than the
                                // output's size after an early end marker
    int code = 0;               // the decoder's result code when it failed
};

// Decodes a payload of `srcSize` bytes into `dstSize` bytes of output, with
// the outcome of the SDK's one-call LzmaDecode in LZMA_FINISH_END mode: the
// stream must be complete when `dstSize` bytes are out, or end at its end
// marker before. When `dst` is given it holds the whole output and is the
// decoder's dictionary; otherwise the decoder keeps a window of the
// dictionary's size or 2 MiB, whichever is larger, at most `dstSize`,
// and the caller keeps each chunk.
[[nodiscard]] Result decompress(std::uint64_t srcSize, const Reader& read, std::uint8_t* dst,
                                std::uint64_t dstSize, const Keeper& keep);

// Which of a build's decoders decodes each chunk. The SDK's assembler decoder
// is the faster on most streams, its C decoder on others (numbered lines:
// many short matches at short distances); both keep the decoder's state alike,
// so they may take turns between calls. The one in use is held against the
// other after 1, 2, 4 ... up to 64 chunks: both decode the same short stretch
// from the same state, and the other takes over where it is at least a tenth
// faster twice in a row, the second time on the next chunk; after a change of
// decoder the probes start again from 1. Timed on stretches of their own,
// the two would be timed on different data, which in a stream of shared
// libraries differs eightfold from one stretch to the next; and a stream
// may hold a short stretch unlike the rest (a run of zeros in a library).
class DecoderChoice {
public:
    explicit DecoderChoice(std::size_t decoders) : decoders_(decoders) {}

    [[nodiscard]] std::size_t inUse() const
    {
        return inUse_;
    }
    [[nodiscard]] std::size_t other() const
    {
        return (inUse_ + 1) % decoders_;
    }
    // Whether the other is to be held against the one in use before the
    // next chunk.
    [[nodiscard]] bool probeDue() const
    {
        return decoders_ > 1 && untilProbe_ == 0;
    }

    // What the probe found: the time the one in use and the other took on
    // the same stretch.
    void probed(std::chrono::nanoseconds inUse, std::chrono::nanoseconds other);

    // A chunk was decoded, a probe before it or not.
    void chunkDecoded()
    {
        untilProbe_ -= untilProbe_ > 0 ? 1 : 0;
    }

    // The stretch a probe decodes: short, so that it costs little, and long
    // enough to be timed.
    static constexpr std::uint64_t probeBytes = 16U << 10U;
    static constexpr std::uint64_t longestGap = 64;

private:
    std::size_t decoders_;
    std::size_t inUse_ = 0;
    std::uint64_t gap_ = 1;        // chunks from one probe to the next
    std::uint64_t untilProbe_ = 1; // chunks before the next
    bool otherWonLast_ = false;
};

// The SDK's name for the result code of a failed decode ("SZ_ERROR_DATA").
const char* resultName(int code);

} // namespace lzma
