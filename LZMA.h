#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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
// other by a short probe after 1, 2, 4 ... up to 64 chunks, and gives way to
// it where it is at least a tenth slower; after a change of decoder the
// probes start again from 1.
class DecoderChoice {
public:
    struct Turn {
        std::size_t decoder = 0;
        bool probe = false;
        // How many bytes the turn may decode.
        std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    };

    explicit DecoderChoice(std::size_t decoders) : decoders_(decoders) {}

    [[nodiscard]] Turn next() const;

    // What the turn `next` gave took: `bytes` decoded in `time`.
    void took(const Turn& turn, std::uint64_t bytes, std::chrono::nanoseconds time);

    // Bytes a probe decodes: short, so that probing the slower decoder costs
    // little, and long enough to be timed.
    static constexpr std::uint64_t probeBytes = 64U << 10U;
    static constexpr std::uint64_t longestGap = 64;

private:
    std::size_t decoders_;
    std::size_t inUse_ = 0;
    std::uint64_t gap_ = 1;        // chunks between probes
    std::uint64_t untilProbe_ = 1; // chunks of the one in use before the next
    std::uint64_t lastBytes_ = 0;  // the last chunk of the one in use
    std::chrono::nanoseconds lastTime_{0};
};

// The SDK's name for the result code of a failed decode ("SZ_ERROR_DATA").
const char* resultName(int code);

} // namespace lzma
