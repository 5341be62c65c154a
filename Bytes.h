#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Bytes are written and copied in blocks of this size; a block of zeros is
// left out of a staging file, so it stays a hole where files keep them.
inline constexpr std::size_t blockSize = 1U << 16U;

// Bytes copied into an existing output at a time, the staging file punching
// a hole for each chunk once copied: the copy needs about this much room beyond
// the output.
inline constexpr std::uint64_t chunkSize = 1U << 20U;

// Whether every byte is zero. Blocks of zeros are never written: they stay
// holes wherever a file can have them, and cost the CRC-32 no pass.
inline bool isAllZero(std::span<const std::uint8_t> bytes)
{
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}
