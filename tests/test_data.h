#pragma once

// Data the tests unpack, made the same way wherever a test needs it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// Compressible text-like bytes, with no run of zeros the program could
// leave out.
inline std::vector<std::uint8_t> textLike(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>('a' + (i * 2654435761U >> 20U) % 23U);
    }
    return data;
}

// Pseudo-random bytes: slow enough to decode that a run can be caught at it.
inline std::vector<std::uint8_t> slowToDecode(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    std::uint64_t state = 88172645463325252ULL;
    for (auto& byte : data) {
        state ^= state << 13U;
        state ^= state >> 7U;
        state ^= state << 17U;
        byte = static_cast<std::uint8_t>(state);
    }
    return data;
}

} // namespace testing_support
