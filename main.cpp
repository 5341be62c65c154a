// orepack: unpacks a packed file. The input is checked from both ends, its
// payload decoded and its CRC-32 verified before anything appears at the
// output path, so a damaged input never leaves a file behind.

#include "CRC32.h"
#include "File.h"
#include "LZMA.h"
#include "Messages.h"
#include "Output.h"
#include "Worker.h"
#include "platform/Process.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace {

// The packed file: header, payload (LZMA properties and stream), footer.
// Multi-byte fields are little-endian.
constexpr std::size_t headerSize = 7;
constexpr std::array<std::uint8_t, 3> headerMagic = {'V', 'Z', 'a'}; // signature, version
constexpr std::size_t timestampOffset = 3;

constexpr std::size_t footerSize = 10;
constexpr std::size_t crcOffset = 0;
constexpr std::size_t sizeOffset = 4;
constexpr std::size_t endSignatureOffset = 8;
constexpr std::array<std::uint8_t, 2> endSignature = {'z', 'v'};

using Header = std::array<std::uint8_t, headerSize>;
using Footer = std::array<std::uint8_t, footerSize>;

std::uint32_t readLittleEndian32(std::span<const std::uint8_t, 4> bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
           static_cast<std::uint32_t>(bytes[2]) << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

bool hasEndSignature(const Footer& footer)
{
    return footer[endSignatureOffset] == endSignature[0] &&
           footer[endSignatureOffset + 1] == endSignature[1];
}

std::uint32_t storedCrc(const Footer& footer)
{
    return readLittleEndian32(std::span(footer).subspan<crcOffset, 4>());
}

std::uint32_t storedSize(const Footer& footer)
{
    return readLittleEndian32(std::span(footer).subspan<sizeOffset, 4>());
}

bool hasSignatureAndVersion(const Header& header)
{
    return header[0] == headerMagic[0] && header[1] == headerMagic[1] &&
           header[2] == headerMagic[2];
}

std::uint32_t timestamp(const Header& header)
{
    return readLittleEndian32(std::span(header).subspan<timestampOffset, 4>());
}

using platform::printLine;

void printTimestamp(std::uint32_t secondsSinceEpoch)
{
    // Widened as unsigned: the field never denotes a time before 1970.
    platform::printLine(std::string(message::timestampPrefix) +
                        platform::utcText(static_cast<std::time_t>(secondsSinceEpoch), "%F %T"));
}

// How decoding the payload and checking it against the footer ended.
enum class Checked {
    verified,    // every byte decoded, and their CRC-32 is the footer's
    unreadable,  // the payload could not be read
    noMemory,    // no memory for the decoder's window
    undecodable, // the decoder failed; why is printed
    crcMismatch, // decoded, but the CRC-32 differs
};

// Decodes the payload, which the input stands at, reading it in pieces and
// passing each decoded chunk to `keep` (see lzma::decompress), and takes
// the CRC-32 of the whole output on the way, zeros after an end marker too.
// The CRC-32 and the keeping go on beside the decoding (see Worker).
Checked decodeAndCheck(File& input, std::uint64_t payloadSize, const Footer& footer,
                       std::uint8_t* memory, const lzma::Keeper& keep)
{
    const std::uint32_t size = storedSize(footer);
    Crc32 crc;
    Worker worker(
        [&crc, &keep](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            crc.add(bytes);
            keep(offset, bytes);
        },
        size);
    const auto read = [&input](std::span<std::uint8_t> buffer) {
        return static_cast<std::size_t>(input.read(buffer.data(), buffer.size()));
    };
    const lzma::Result decoded =
        lzma::decompress(payloadSize, read, memory, size, std::ref(worker));
    switch (decoded.status) {
    case lzma::Status::decoded:
        break;
    case lzma::Status::unreadable:
        return Checked::unreadable;
    case lzma::Status::noMemory:
        return Checked::noMemory;
    case lzma::Status::failed:
        printLine(std::string(message::decoderFailedPrefix) + lzma::resultName(decoded.code));
        return Checked::undecodable;
    }
    crc.addZeros(size - decoded.produced);
    return crc.value() == storedCrc(footer) ? Checked::verified : Checked::crcMismatch;
}

// Reads the payload in pieces, decodes it and takes its CRC-32 as it goes,
// and puts the output in place only once every byte of it is known to be
// right. Until then the bytes live where `Output` keeps them, never at the
// output path.
int extractPayload(File& input, std::int64_t footerOffset, const Footer& footer,
                   const char* outputPath)
{
    // Header and footer overlap, or the position was unknown: no payload.
    if (footerOffset < static_cast<std::int64_t>(headerSize)) {
        printLine(message::payloadUnreadable);
        return status::payloadUnreadable;
    }
    const auto payloadSize = static_cast<std::uint64_t>(footerOffset) - headerSize;

    Output output(outputPath, storedSize(footer));
    if (!output.ready()) {
        printLine(message::outOfMemory);
        return status::decodingFailed;
    }

    const auto keep = [&output](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        output.keep(offset, bytes);
    };
    switch (decodeAndCheck(input, payloadSize, footer, output.memory(), keep)) {
    case Checked::verified:
        break;
    case Checked::unreadable:
        printLine(message::payloadUnreadable);
        return status::payloadUnreadable;
    case Checked::noMemory:
        printLine(message::outOfMemory);
        return status::decodingFailed;
    case Checked::undecodable:
        printLine(message::decodingFailed);
        return status::decodingFailed;
    case Checked::crcMismatch:
        printLine(message::crcMismatch);
        return status::crcMismatch;
    }

    // Where the bytes had nowhere to go, they are decoded once more for an
    // output that could be made after all, and must come out the same.
    const auto decodeAgain = [&](const Output::Keeper& keepAgain) {
        return input.seek(headerSize) &&
               decodeAndCheck(input, payloadSize, footer, nullptr, keepAgain) == Checked::verified;
    };
    const Output::Result published = output.publish(decodeAgain);
    switch (published.status) {
    case Output::Published::done:
        return status::success;
    case Output::Published::unopenable:
        reportOpenFailure(outputPath, published.openError);
        return status::outputUnopenable;
    case Output::Published::unwritable:
        printLine(message::writeFailed);
        return status::writeFailed;
    }
    return status::writeFailed;
}

} // namespace

int main(int argc, char* argv[])
{
    platform::prepareProcess();
    const std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() != 4 || args[1] != "--decompress") {
        printLine(message::usage);
        return status::usage;
    }

    File input(args[2].c_str());
    if (input.handle == nullptr) {
        reportOpenFailure(args[2], input.openError);
        return status::inputUnopenable;
    }
    if (!input.rseek(footerSize)) {
        return status::footerUnseekable;
    }
    const std::int64_t footerOffset = input.pos();
    Footer footer{};
    if (input.read(footer.data(), footer.size()) != footer.size()) {
        printLine(message::footerUnreadable);
        return status::footerUnreadable;
    }
    if (!hasEndSignature(footer)) {
        printLine(message::footerInvalid);
        return status::footerInvalid;
    }

    if (!input.seek(0)) {
        return status::headerUnseekable;
    }
    Header header{};
    if (input.read(header.data(), header.size()) != header.size()) {
        printLine(message::headerUnreadable);
        return status::headerUnreadable;
    }
    if (!hasSignatureAndVersion(header)) {
        printLine(message::headerInvalid);
        return status::headerInvalid;
    }
    printTimestamp(timestamp(header));

    return extractPayload(input, footerOffset, footer, args[3].c_str());
}
