#pragma once

#include <cstdint>
#include <cstring>
#include <span>

// Whether every byte is zero. Blocks of zeros are never written: they stay
// holes wherever a file can have them, and cost the CRC-32 no pass.
inline bool isAllZero(std::span<const std::uint8_t> bytes)
{
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}
