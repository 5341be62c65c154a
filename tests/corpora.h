#pragma once

// The data the round trips pack and unpack, made the same way wherever the
// tests run, so that tests/xz_corpora.cpp can write it out for xz on the
// build machine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace corpora {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t corpusSize = 2U << 20U;

// English-like lines of a few words, from a fixed seed.
Bytes text();
// Machine code and tables: the first corpusSize bytes of the file at `path`
// (a program of the build), or nothing when it cannot be read.
Bytes binary(const std::filesystem::path& path);
// Seeded random bytes, which do not compress.
Bytes random();

} // namespace corpora
