/*
 * Builds packed files in memory and splits them again, with the LZMA SDK doing the compression. A
 * payload is 5 property bytes followed by the LZMA stream: encode makes both, while properties
 * makes only the first part, for a stream encoded elsewhere. The frame function puts header and
 * footer around a payload, unframe undoes that, and lzmaAlone turns the same payload into a .lzma
 * file. No call leaves state for the next. Failures are thrown, except that unframe returns an
 * empty optional for too short a file.
 */
#include "packer.h"

#include <LzmaEnc.h>

#include <array>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace packer {
namespace {

void* Alloc(ISzAllocPtr /*unused*/, size_t size)
{
    return std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc)
}

void Free(ISzAllocPtr /*unused*/, void* address)
{
    std::free(address); // NOLINT(cppcoreguidelines-no-malloc)
}

// Holds no state of its own, so one constant object serves every encoder call, for small and big
// blocks alike.
const ISzAlloc allocator = {Alloc, Free};

// The packed file: header (signature, version, timestamp), payload, footer
// (CRC-32, unpacked size, end signature); multi-byte fields little-endian.
constexpr std::array<std::uint8_t, 3> headerMagic = {'V', 'Z', 'a'};
// 3 + 4 = 7 bytes; with the footer's 4 + 4 + 2 = 10, the shortest packed file has 17.
constexpr std::size_t headerSize = headerMagic.size() + 4;
constexpr std::array<std::uint8_t, 2> endSignature = {'z', 'v'};
constexpr std::size_t footerSize = 4 + 4 + endSignature.size();

// Entry i is what 8 bitwise steps of the reflected CRC-32 make of the byte i. For 128, seven plain
// shifts give 1, and the eighth step then gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1U) != 0 ? (value >> 1U) ^ 0xEDB88320U : value >> 1U;
        }
        table.at(i) = value;
    }
    return table;
}

// The timestamp 1600000000, 0x5F5E1000, is appended as 00 10 5E 5F. byteCount may be at most 8, as
// a shift by 64 or more is undefined.
void appendLittleEndian(Bytes& out, std::uint64_t value, int byteCount)
{
    for (int i = 0; i < byteCount; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8U * static_cast<unsigned>(i))));
    }
}

// Reads the first 4 bytes and ignores the rest; the caller must make sure that they exist.
std::uint32_t readLittleEndian32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Widened before the shift, since a byte would be promoted to a signed int, too narrow for
        // 0x80 << 24.
        value |= static_cast<std::uint32_t>(bytes[i]) << (8U * i);
    }
    return value;
}

} // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data)
{
    static constexpr auto table = makeCrcTable();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::uint8_t byte : data) {
        crc = table.at((crc ^ byte) & 0xFFU) ^ (crc >> 8U);
    }
    // Starting from all ones and inverting at the end gives 0 for empty data.
    return ~crc;
}

namespace {

// The encoder's settings for `options`, one thread.
CLzmaEncProps encoderProperties(const Options& options)
{
    CLzmaEncProps props;
    // Sets all the fields to defaults, so it must come before the assignments.
    LzmaEncProps_Init(&props);
    props.level = options.level;
    props.dictSize = options.dictionarySize;
    props.lc = options.lc;
    props.lp = options.lp;
    props.pb = options.pb;
    props.numThreads = 1;
    return props;
}

} // namespace

Bytes encode(std::span<const std::uint8_t> data, const Options& options)
{
    CLzmaEncProps props = encoderProperties(options);

    // Data that doesn't compress comes out larger than it went in, hence the spare room: 1000
    // bytes get 5 + 1000 + 500 + 1024 = 2529, and empty data still gets 1029.
    Bytes out(LZMA_PROPS_SIZE + data.size() + data.size() / 2 + 1024);
    SizeT propsSize = LZMA_PROPS_SIZE;
    // Goes in as the room available and comes back as the length written, to which the buffer is
    // trimmed below.
    SizeT streamSize = out.size() - LZMA_PROPS_SIZE;
    const SRes result = LzmaEncode(out.data() + LZMA_PROPS_SIZE, &streamSize, data.data(),
                                   data.size(), &props, out.data(), &propsSize,
                                   options.endMarker ? 1 : 0, nullptr, &allocator, &allocator);
    if (result != SZ_OK || propsSize != LZMA_PROPS_SIZE) {
        throw std::runtime_error("LzmaEncode failed with " + std::to_string(result));
    }
    out.resize(LZMA_PROPS_SIZE + streamSize);
    return out;
}

// Lets the encoder itself write the property bytes, without encoding anything, so that they follow
// the same rules as those from encode.
Bytes properties(const Options& options)
{
    CLzmaEncProps props = encoderProperties(options);
    const CLzmaEncHandle encoder = LzmaEnc_Create(&allocator);
    if (encoder == nullptr) {
        throw std::bad_alloc();
    }
    Bytes out(LZMA_PROPS_SIZE);
    SizeT size = out.size();
    SRes result = LzmaEnc_SetProps(encoder, &props);
    if (result == SZ_OK) {
        result = LzmaEnc_WriteProperties(encoder, out.data(), &size);
    }
    // Comes before the throw, because nothing else would release the encoder.
    LzmaEnc_Destroy(encoder, &allocator, &allocator);
    if (result != SZ_OK) {
        throw std::invalid_argument("the encoder takes no lc " + std::to_string(options.lc) +
                                    ", lp " + std::to_string(options.lp) + ", pb " +
                                    std::to_string(options.pb));
    }
    return out;
}

// Stores crc and size as given, without comparing them to the payload, which lets callers make
// files with wrong fields.
Bytes frame(std::span<const std::uint8_t> payload, std::uint32_t timestamp, std::uint32_t crc,
            std::uint32_t size)
{
    Bytes out(headerMagic.begin(), headerMagic.end());
    appendLittleEndian(out, timestamp, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    appendLittleEndian(out, crc, 4);
    appendLittleEndian(out, size, 4);
    out.insert(out.end(), endSignature.begin(), endSignature.end());
    return out;
}

std::optional<Framed> unframe(std::span<const std::uint8_t> packed)
{
    // Also keeps the subtraction below from wrapping; exactly 17 bytes give an empty payload.
    if (packed.size() < headerSize + footerSize) {
        return std::nullopt;
    }
    const auto header = packed.first(headerSize);
    const auto payload = packed.subspan(headerSize, packed.size() - headerSize - footerSize);
    const auto footer = packed.last(footerSize);
    // The payload is copied, so the result may outlive the packed bytes, as it does when a caller
    // passes a temporary.
    return Framed{readLittleEndian32(header.subspan(headerMagic.size())),
                  Bytes(payload.begin(), payload.end()), readLittleEndian32(footer),
                  readLittleEndian32(footer.subspan(4))};
}

Bytes pack(std::span<const std::uint8_t> data, const Options& options)
{
    // The footer's size field has 32 bits, so a larger size would be cut off.
    if (data.size() > 0xFFFFFFFFU) {
        throw std::length_error("a packed file holds at most 4 GiB - 1");
    }
    return frame(encode(data, options), options.timestamp, crc32(data),
                 static_cast<std::uint32_t>(data.size()));
}

Bytes lzmaAlone(std::span<const std::uint8_t> payload, std::uint64_t size)
{
    // Without 5 bytes, the iterators below would pass the payload's end.
    if (payload.size() < LZMA_PROPS_SIZE) {
        throw std::length_error("a payload starts with 5 property bytes");
    }
    Bytes out(payload.begin(), payload.begin() + LZMA_PROPS_SIZE);
    // The size goes between property bytes and stream, so a 20-byte payload makes a 28-byte file.
    appendLittleEndian(out, size, 8);
    out.insert(out.end(), payload.begin() + LZMA_PROPS_SIZE, payload.end());
    return out;
}

} // namespace packer
