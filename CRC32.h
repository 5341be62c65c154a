#pragma once

#include <cstdint>
#include <span>

// The CRC-32 of the unpacked bytes, taken piece by piece as they are decoded.
// Runs of zeros, such as the tail after an end marker, cost no pass over the
// zeros: the remainder is advanced by arithmetic instead.
class Crc32 {
public:
    Crc32();

    void add(std::span<const std::uint8_t> bytes);
    void addZeros(std::uint64_t count);
    [[nodiscard]] std::uint32_t value() const;

private:
    std::uint32_t remainder_ = 0xFFFFFFFFU;
};
