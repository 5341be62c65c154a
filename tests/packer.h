#pragma once

// Makes packed files for the tests and the benchmark. orepack itself never
// writes them; this is built from the SDK's encoder and linked only here.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace packer {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::uint32_t timestamp = 1600000000;
    int lc = 3;
    int lp = 0;
    int pb = 2;
    std::uint32_t dictionarySize = 1U << 20U;
    int level = 5;
    bool endMarker = false;
};

// CRC-32 of IEEE 802.3, written independently of the SDK's.
std::uint32_t crc32(std::span<const std::uint8_t> data);

// The 5 property bytes followed by the LZMA stream. Throws on encoder failure.
Bytes encode(std::span<const std::uint8_t> data, const Options& options = {});

// The 5 property bytes the SDK's encoder writes for the options' lc, lp, pb
// and dictionary size (rounded up as the encoder rounds it). Throws when the
// encoder rejects them.
Bytes properties(const Options& options);

// Header, payload and footer around a payload, with the given fields.
Bytes frame(std::span<const std::uint8_t> payload, std::uint32_t timestamp, std::uint32_t crc,
            std::uint32_t size);

// The fields of a packed file as frame() lays them out.
struct Framed {
    std::uint32_t timestamp = 0;
    Bytes payload;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
};

// A packed file taken apart where frame() joins it, whatever its signatures
// say, so that a damaged file comes apart too; nothing when it is too short
// to hold a header and a footer.
std::optional<Framed> unframe(std::span<const std::uint8_t> packed);

// A well-formed packed file holding `data`.
Bytes pack(std::span<const std::uint8_t> data, const Options& options = {});

// The same stream as a .lzma file (properties, 64-bit size, stream), for
// other decoders. An unknown size (all ones) goes with an end marker.
Bytes lzmaAlone(std::span<const std::uint8_t> payload, std::uint64_t size);

} // namespace packer
