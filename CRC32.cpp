#include "CRC32.h"

#include "Bytes.h"

#include <7zCrc.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::uint32_t polynomial = 0xEDB88320U; // reflected, bit 31 is x^0
constexpr std::uint32_t xToThe0 = 1U << 31U;

// a(x) * b(x) modulo the polynomial, both in the reflected form. `a` is
// never zero here: it is always a power of x.
constexpr std::uint32_t multiplyModulo(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t bit = xToThe0; bit != 0; bit >>= 1U) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1U) != 0 ? (b >> 1U) ^ polynomial : b >> 1U;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k = 0 to 63.
constexpr std::array<std::uint32_t, 64> powersOfX = [] {
    std::array<std::uint32_t, 64> powers{};
    powers[0] = xToThe0 >> 1U;
    for (std::size_t k = 1; k < powers.size(); ++k) {
        powers.at(k) = multiplyModulo(powers.at(k - 1), powers.at(k - 1));
    }
    return powers;
}();

// x^(8 * count) modulo the polynomial: what `count` zero bytes multiply the
// remainder by.
std::uint32_t shiftForZeroBytes(std::uint64_t count)
{
    std::uint32_t shift = xToThe0;
    for (std::size_t k = 3; count != 0; count >>= 1U, ++k) {
        if ((count & 1U) != 0) {
            shift = multiplyModulo(powersOfX.at(k), shift);
        }
    }
    return shift;
}

} // namespace

Crc32::Crc32()
{
    CrcGenerateTable();
}

void Crc32::add(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t blockSize = 1U << 16U;
    while (!bytes.empty()) {
        const auto block = bytes.first(std::min(blockSize, bytes.size()));
        if (isAllZero(block)) {
            addZeros(block.size());
        } else {
            remainder_ = CrcUpdate(remainder_, block.data(), block.size());
        }
        bytes = bytes.subspan(block.size());
    }
}

void Crc32::addZeros(std::uint64_t count)
{
    if (count != 0) {
        remainder_ = multiplyModulo(shiftForZeroBytes(count), remainder_);
    }
}

std::uint32_t Crc32::value() const
{
    return remainder_ ^ 0xFFFFFFFFU;
}
