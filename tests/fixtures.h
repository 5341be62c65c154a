#pragma once

// The packed files that bring orepack to each of its checks, made from one
// small good file by named mutations. The command-line tests run them, and
// orepack-pack --fixtures writes them for the memcheck and fuzzing scripts,
// so every consumer sees the same bytes and expects the same outcome.

#include "packer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

using packer::Bytes;

inline Bytes sample()
{
    const std::string text = "orepack sample text, orepack sample text, orepack sample text\n";
    return {text.begin(), text.end()};
}

const std::string defaultStamp = "Timestamp: 2020-09-13 12:26:40\n";
const std::string decodeFailed = "Failed to uncompress LZMA data!\n";
const std::string inputEof = "LzmaDecode() failed with SZ_ERROR_INPUT_EOF\n" + decodeFailed;
const std::string dataError = "LzmaDecode() failed with SZ_ERROR_DATA\n" + decodeFailed;

// Offsets in a packed file.
constexpr std::size_t versionOffset = 2;
constexpr std::size_t propertiesOffset = 7;
constexpr std::size_t firstStreamByte = 12;
constexpr std::size_t footerSize = 10;
constexpr std::uint32_t defaultTimestamp = 1600000000;

struct Fixture {
    std::string name; // its file name, and its case's name in the tests
    Bytes file;
    int status;                      // orepack's exit status on it
    std::string printed;             // the whole of standard output
    std::optional<Bytes> unpacked{}; // the output of a file that unpacks
};

inline Bytes withByte(Bytes file, std::size_t offset, std::uint8_t value)
{
    file.at(offset) = value;
    return file;
}

inline Bytes fromEnd(Bytes file, std::size_t offsetFromEnd, std::uint8_t value)
{
    const std::size_t offset = file.size() - offsetFromEnd;
    return withByte(std::move(file), offset, value);
}

inline Bytes firstBytes(const Bytes& bytes, std::size_t count)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

inline Bytes withZeros(Bytes data, std::size_t count)
{
    data.resize(data.size() + count, 0);
    return data;
}

// Header and footer overlapping in a file of `length` (10 to 16) bytes.
inline Bytes overlapping(std::size_t length)
{
    Bytes file(length, 0);
    file[0] = 'V';
    file[1] = 'Z';
    file[2] = 'a';
    file[length - 2] = 'z';
    file[length - 1] = 'v';
    return file;
}

// A packed file around `payload` whose footer describes `data`.
inline Bytes framed(const Bytes& payload, const Bytes& data)
{
    return packer::frame(payload, defaultTimestamp, packer::crc32(data),
                         static_cast<std::uint32_t>(data.size()));
}

inline Bytes declaringSize(std::uint32_t size, const Bytes& payload)
{
    return packer::frame(payload, defaultTimestamp, 0, size);
}

inline std::vector<Fixture> all()
{
    const Bytes data = sample();
    const Bytes good = packer::pack(data);
    const Bytes payload = packer::encode(data);
    packer::Options endMarker;
    endMarker.endMarker = true;
    const Bytes padded = withZeros(data, 40);
    const Bytes tinyBrokenStream = {0x5D, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6};
    const std::size_t crcOffset = good.size() - footerSize;
    const std::string overlapStamp = "Timestamp: 1970-01-01 00:00:00\nFailed to read LZMA data!\n";

    return {
        // Framing: rejected before anything is decoded.
        {"NineBytes", firstBytes(good, 9), 2, ""},
        {"WrongEndSignature", fromEnd(good, 1, 'V'), 4, "Invalid footer!\n"},
        {"EndSignatureInUpperCase", fromEnd(good, 2, 'Z'), 4, "Invalid footer!\n"},
        {"HeaderAndFooterWrong", fromEnd(withByte(good, 1, 'X'), 1, 'X'), 4, "Invalid footer!\n"},
        {"WrongSignature", withByte(good, 0, 'v'), 7, "Invalid header!\n"},
        {"VersionB", withByte(good, versionOffset, 0x62), 7, "Invalid header!\n"},
        {"HeaderAndFooterOverlapIn10Bytes", overlapping(10), 8, overlapStamp},
        {"HeaderAndFooterOverlapIn16Bytes", overlapping(16), 8, overlapStamp},

        // The payload.
        {"EmptyPayload", framed({}, data), 9, defaultStamp + inputEof},
        {"FourPayloadBytes", framed(firstBytes(payload, 4), data), 9, defaultStamp + inputEof},
        {"PropertiesOnly", framed(firstBytes(payload, 5), data), 9, defaultStamp + inputEof},
        {"NinePayloadBytes", framed(firstBytes(payload, 9), data), 9, defaultStamp + inputEof},
        {"FirstStreamByteNotZero", withByte(good, firstStreamByte, 0x80), 9,
         defaultStamp + dataError},
        {"PropertyByteAbove224", withByte(good, propertiesOffset, 225), 9,
         defaultStamp + "LzmaDecode() failed with SZ_ERROR_UNSUPPORTED\n" + decodeFailed},
        {"StreamCutShort", framed(firstBytes(payload, payload.size() - 4), data), 9,
         defaultStamp + inputEof},
        {"StreamCutByOneByte", framed(firstBytes(payload, payload.size() - 1), data), 9,
         defaultStamp + inputEof},
        {"SizeBeyondTheStream",
         packer::frame(payload, defaultTimestamp, 0, static_cast<std::uint32_t>(data.size() + 1)),
         9, defaultStamp + inputEof},
        {"SizeShortOfTheStream",
         packer::frame(payload, defaultTimestamp, packer::crc32(firstBytes(data, 10)), 10), 9,
         defaultStamp + dataError},
        {"HugeSizeWithoutAPayload", declaringSize(4294967295U, {}), 9, defaultStamp + inputEof},
        {"HugeSizeWithATinyBrokenStream", declaringSize(4294967295U, tinyBrokenStream), 9,
         defaultStamp + dataError},
        {"WrongCrc", withByte(good, crcOffset, good[crcOffset] ^ 1U), 10,
         defaultStamp + "Unmatching CRC!\n"},

        // Unusual but whole: the stream's end marker comes before the size
        // the footer declares, whose CRC-32 covers the zeros up to it.
        {"EndMarkerBeforeTheSizePadsWithZeros",
         packer::frame(packer::encode(data, endMarker), defaultTimestamp, packer::crc32(padded),
                       static_cast<std::uint32_t>(padded.size())),
         0, defaultStamp, padded},
    };
}

} // namespace fixtures
