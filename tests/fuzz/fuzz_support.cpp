/*
 * Splits a fuzz input into a size, a seed and a payload, turns 32-bit values into little-endian
 * bytes and back, and ends the process when a check fails.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

std::uint32_t readLittleEndian32(std::span<const std::uint8_t, 4> bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
           static_cast<std::uint32_t>(bytes[2]) << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

void writeLittleEndian32(std::span<std::uint8_t, 4> bytes, std::uint32_t value)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8U * i));
    }
}

std::optional<DecodeInput> readDecodeInput(std::span<const std::uint8_t> data)
{
    constexpr std::size_t prefixLength = 8;
    // The fixed-length views below are valid only past this check; an input of exactly 8 bytes
    // passes and gives an empty payload.
    if (data.size() < prefixLength) {
        return std::nullopt;
    }
    return DecodeInput{cappedSize(readLittleEndian32(data.first<4>())),
                       readLittleEndian32(data.subspan<4, 4>()), data.subspan(prefixLength)};
}

void silenceStandardOutput()
{
    // Text still in the buffer has to leave before the switch, or it would go to /dev/null too.
    std::fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(devNull >= 0 && dup2(devNull, STDOUT_FILENO) == STDOUT_FILENO,
            "cannot point standard output at /dev/null");
    close(devNull);
}

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

} // namespace fuzz
