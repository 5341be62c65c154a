// Fuzz target over the decoding step alone: lzma::decompress into a buffer of
// the declared size, then the CRC-32 of the result as the program computes it.
// An input is the declared unpacked size (4 bytes, little-endian, folded into
// range) followed by the payload: 5 property bytes and the LZMA stream.
// Both buffers are exactly as long as the program's, so AddressSanitizer sees
// any read or write past either of them.

#include "LZMA.h"
#include "fuzz_support.h"
#include "packer.h"

#include <7zCrc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fuzz::silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t sizeFieldLength = 4;
    if (size < sizeFieldLength) {
        return 0;
    }
    const std::uint32_t declaredSize =
        fuzz::cappedSize(fuzz::readLittleEndian32(std::span<const std::uint8_t, 4>(data, 4)));
    const std::vector<std::uint8_t> payload(data + sizeFieldLength, data + size);
    // At least one byte, as the program allocates it, so a null buffer never
    // reaches the decoder.
    std::vector<std::uint8_t> output(std::max<std::size_t>(declaredSize, 1), 0);

    if (!lzma::decompress(output.data(), declaredSize, payload.data(), payload.size())) {
        return 0;
    }
    CrcGenerateTable();
    const std::uint32_t crc = CrcCalc(output.data(), declaredSize);
    fuzz::require(crc == packer::crc32(std::span(output).first(declaredSize)),
                  "the SDK's CRC-32 differs from an independent one");
    return 0;
}
