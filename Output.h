#pragma once

#include "Platform.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Where the unpacked bytes live until they are verified, and how they then
// reach the output path. Where the system allows, they go into an unnamed
// file in the output's own directory, so that memory use stays small and the
// bytes are written once; elsewhere (a device or other special file as the
// output, a directory the user may not write in, a file system without such
// files or without the space) they are held in memory. Either way nothing
// appears at the output path before publish().
class Output {
public:
    Output(const char* path, std::uint64_t size);

    // False when the bytes have nowhere to go: no memory for them.
    [[nodiscard]] bool ready() const;

    // The whole output in memory, for the decoder to write into, or null
    // when the bytes go to the unnamed file and the decoder keeps them only
    // until they are passed to keep().
    [[nodiscard]] std::uint8_t* memory() const;

    // Keeps the decoded bytes that start at `offset`. Bytes never kept read
    // as zero. A failure to store them shows in publish().
    void keep(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    enum class Published { done, unopenable, unwritable };

    // Puts the bytes at the output path: a new output appears complete, an
    // existing one is rewritten in place (same file, mode and links). A
    // failed open has printed why.
    [[nodiscard]] Published publish();

private:
    struct FreeBytes {
        void operator()(std::uint8_t* bytes) const;
    };

    std::string path_;
    std::uint64_t size_;
    platform::UnnamedFile unnamed_;
    std::unique_ptr<std::uint8_t[], FreeBytes> memory_; // NOLINT(*-avoid-c-arrays)
    bool keptAll_ = true;
    // Where the zeros left out since the last bytes written begin.
    std::uint64_t zerosFrom_ = 0;
};
