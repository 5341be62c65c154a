#pragma once

// What both fuzz targets share: keeping a run small, keeping the program's
// printing out of the way, and stopping loudly when a check fails.

#include <cstdint>
#include <optional>
#include <span>

namespace fuzz {

// The largest unpacked size an input may declare. Larger sizes are folded
// into range, so that one run needs a few MiB at most and every input still
// reaches the decoder.
constexpr std::uint32_t declaredSizeCap = 1U << 20U;

constexpr std::uint32_t cappedSize(std::uint32_t declared)
{
    return declared <= declaredSizeCap ? declared : declared % (declaredSizeCap + 1);
}

std::uint32_t readLittleEndian32(std::span<const std::uint8_t, 4> bytes);
void writeLittleEndian32(std::span<std::uint8_t, 4> bytes, std::uint32_t value);

// An input of the decoding targets: the declared unpacked size (4 bytes,
// little-endian, folded into range), a seed (4 bytes), then the payload (5
// property bytes and the LZMA stream).
struct DecodeInput {
    std::uint32_t declaredSize;
    std::uint32_t seed;
    std::span<const std::uint8_t> payload;
};

// Empty when the input is too short to hold the size and the seed.
std::optional<DecodeInput> readDecodeInput(std::span<const std::uint8_t> data);

// Points standard output at /dev/null for the rest of the process: the
// program prints a line or two on every run.
void silenceStandardOutput();

// Prints what broke to standard error and aborts, which libFuzzer reports as
// a crash and saves the input for.
void require(bool holds, const char* what);

} // namespace fuzz
