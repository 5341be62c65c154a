#pragma once

#include <cstdint>

namespace lzma {

// Decodes a whole payload (5 property bytes, then the LZMA stream) into
// `dst`, which must hold `dstSize` bytes. The stream must be complete when
// `dstSize` bytes are out, or end at its end marker before. On failure prints
// the decoder's result and returns false.
[[nodiscard]] bool decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                              std::uint64_t srcSize);

} // namespace lzma
