#include "LZMA.h"
#include "packer.h"

#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using packer::Bytes;

const Bytes sample = [] {
    const std::string text = "lzma adapter sample, lzma adapter sample, lzma adapter sample\n";
    return Bytes(text.begin(), text.end());
}();

// Where the decoder writes: into the caller's buffer of the whole output, or
// into a window of its own, handing each chunk to the caller.
enum class Dictionary { callers, window };

struct Decoded {
    lzma::Status status;
    std::uint64_t produced;
    Bytes out;           // the whole output as the caller ends up with it
    std::string printed; // standard output during the call: none
    std::string reason;  // the decoder's result, named, when it failed
};

// Decodes `payload` into `outputSize` bytes, the reader handing it over in
// pieces of at most `pieceSize` bytes.
Decoded decode(const Bytes& payload, std::size_t outputSize, Dictionary dictionary,
               std::size_t pieceSize = SIZE_MAX)
{
    std::size_t at = 0;
    const lzma::Reader read = [&](std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min({buffer.size(), pieceSize, payload.size() - at});
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), count, buffer.begin());
        at += count;
        return count;
    };
    Bytes out(outputSize, 0);
    bool ended = false;
    const lzma::Keeper keep = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        EXPECT_FALSE(ended) << "a chunk after the last call";
        if (bytes.empty()) {
            ended = true;
            return;
        }
        ASSERT_LE(offset + bytes.size(), out.size());
        if (dictionary == Dictionary::window) {
            std::copy(bytes.begin(), bytes.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(offset));
        } else {
            EXPECT_EQ(bytes.data(), out.data() + offset) << "not a view of the caller's buffer";
        }
    };
    testing::internal::CaptureStdout();
    const lzma::Result result = lzma::decompress(
        payload.size(), read, dictionary == Dictionary::callers ? out.data() : nullptr, out.size(),
        keep);
    const std::string printed = testing::internal::GetCapturedStdout();
    return {result.status, result.produced, out, printed,
            result.status == lzma::Status::failed ? lzma::resultName(result.code) : ""};
}

// Bytes that repeat only from far back, so that matches reach across a
// small dictionary's window many times over.
Bytes largerThanItsDictionary()
{
    Bytes data(300000);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < data.size(); ++i) {
        state = state * 1103515245U + 12345U;
        data[i] = i >= 3000 && (state >> 28U) != 0 ? data[i - 3000 + (state >> 30U)]
                                                   : static_cast<std::uint8_t>(state >> 16U);
    }
    return data;
}

class LzmaDecompress : public testing::TestWithParam<Dictionary> {};

TEST_P(LzmaDecompress, DecodesWhateverSizeThePiecesComeIn)
{
    const Bytes payload = packer::encode(sample);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, payload.size()}) {
        const Decoded decoded = decode(payload, sample.size(), GetParam(), piece);
        EXPECT_EQ(decoded.status, lzma::Status::decoded) << piece;
        EXPECT_EQ(decoded.produced, sample.size());
        EXPECT_EQ(decoded.out, sample);
        EXPECT_EQ(decoded.printed, "");
    }
}

TEST_P(LzmaDecompress, DecodesOutputsLongerThanTheDictionary)
{
    const Bytes data = largerThanItsDictionary();
    packer::Options options;
    options.dictionarySize = 4096;
    const Decoded decoded = decode(packer::encode(data, options), data.size(), GetParam(), 4099);
    EXPECT_EQ(decoded.status, lzma::Status::decoded);
    EXPECT_TRUE(decoded.out == data);
}

// Bytes that repeat a little less than the window's length back (the least
// window, 2 MiB): a match reads bytes the window is about to write over, so
// anything that wrote ahead of where the decoder stands, a probe of the other
// decoder (DecoderChoice) say, would have it read new bytes where the old
// belong.
TEST(LzmaDecompressThroughItsWindow, MatchesFromAWindowBackReadTheBytesThatWereThere)
{
    constexpr std::size_t window = 2U << 20U;
    constexpr std::size_t period = window - 8192;
    Bytes data(3 * window);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < data.size(); ++i) {
        state = state * 1103515245U + 12345U;
        data[i] = i < period ? static_cast<std::uint8_t>(state >> 16U) : data[i - period];
    }
    packer::Options options;
    options.dictionarySize = window;
    options.level = 1;
    const Decoded decoded = decode(packer::encode(data, options), data.size(), Dictionary::window);
    EXPECT_EQ(decoded.status, lzma::Status::decoded);
    EXPECT_TRUE(decoded.out == data);
}

TEST_P(LzmaDecompress, EndMarkerBeforeTheSizeLeavesTheRestZero)
{
    packer::Options options;
    options.endMarker = true;
    const Decoded decoded = decode(packer::encode(sample, options), sample.size() + 50, GetParam());
    EXPECT_EQ(decoded.status, lzma::Status::decoded);
    EXPECT_EQ(decoded.produced, sample.size());
    Bytes expected = sample;
    expected.resize(sample.size() + 50, 0);
    EXPECT_EQ(decoded.out, expected);
}

TEST_P(LzmaDecompress, EmptyStreamFillsAnEmptyOutput)
{
    const Decoded decoded = decode(packer::encode({}), 0, GetParam());
    EXPECT_EQ(decoded.status, lzma::Status::decoded);
    EXPECT_EQ(decoded.produced, 0U);
    EXPECT_EQ(decoded.printed, "");
}

TEST_P(LzmaDecompress, ReportsAReaderThatFails)
{
    const Bytes payload = packer::encode(largerThanItsDictionary());
    std::size_t calls = 0;
    const lzma::Reader failsSecondTime = [&](std::span<std::uint8_t> buffer) -> std::size_t {
        if (calls++ > 0) {
            return 0;
        }
        std::copy_n(payload.begin(), 100, buffer.begin());
        return 100;
    };
    Bytes out(300000);
    testing::internal::CaptureStdout();
    const lzma::Result result = lzma::decompress(
        payload.size(), failsSecondTime, GetParam() == Dictionary::callers ? out.data() : nullptr,
        out.size(), [](std::uint64_t, std::span<const std::uint8_t>) {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.status, lzma::Status::unreadable);
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, LzmaDecompress,
                         testing::Values(Dictionary::callers, Dictionary::window),
                         [](const auto& info) {
                             return info.param == Dictionary::callers ? "CallersBuffer" : "Window";
                         });

struct BadPayload {
    std::string name;
    Bytes payload;
    std::size_t outputSize;
    std::string reason;
};

Bytes withByte(Bytes bytes, std::size_t offset, std::uint8_t value)
{
    bytes.at(offset) = value;
    return bytes;
}

Bytes firstBytes(const Bytes& bytes, std::size_t count)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<BadPayload> badPayloads()
{
    const Bytes good = packer::encode(sample);
    const std::string inputEof = "SZ_ERROR_INPUT_EOF";
    return {
        {"FirstStreamByteNotZero", withByte(good, 5, 1), sample.size(), "SZ_ERROR_DATA"},
        {"PropertyByteAbove224", withByte(good, 0, 225), sample.size(), "SZ_ERROR_UNSUPPORTED"},
        {"PropertyByteAbove224WithTooShortAStream", withByte(firstBytes(good, 9), 0, 225),
         sample.size(), inputEof},
        {"NoBytes", {}, sample.size(), inputEof},
        {"FourPropertyBytes", firstBytes(good, 4), sample.size(), inputEof},
        {"PropertiesOnly", firstBytes(good, 5), sample.size(), inputEof},
        {"NineBytes", firstBytes(good, 9), sample.size(), inputEof},
        {"StreamCutShort", firstBytes(good, good.size() - 3), sample.size(), inputEof},
        {"NoEndMarkerBeforeTheSize", good, sample.size() + 1, inputEof},
        {"SizeShortOfTheStream", good, sample.size() - 1, "SZ_ERROR_DATA"},
    };
}

void PrintTo(const BadPayload& bad, std::ostream* os)
{
    *os << bad.name;
}

class LzmaDecompressRejects : public testing::TestWithParam<BadPayload> {};

TEST_P(LzmaDecompressRejects, NamingTheDecodersResultWhereverItWrites)
{
    const BadPayload& bad = GetParam();
    for (const Dictionary dictionary : {Dictionary::callers, Dictionary::window}) {
        const Decoded decoded = decode(bad.payload, bad.outputSize, dictionary, 3);
        EXPECT_EQ(decoded.status, lzma::Status::failed);
        EXPECT_EQ(decoded.printed, "");
        EXPECT_EQ(decoded.reason, bad.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(BadPayloads, LzmaDecompressRejects, testing::ValuesIn(badPayloads()),
                         [](const auto& info) { return info.param.name; });

// The chunks a choice of `decoders` gives over `chunks` chunks, when decoder
// d takes nsPerByte(d, chunk) on a probe's stretch: "a" is a chunk the first
// decoder decoded, "b" one of the second, capitals those after a probe.
std::string chunksOver(std::size_t decoders,
                       const std::function<std::int64_t(std::size_t, int)>& nsPerByte, int chunks)
{
    lzma::DecoderChoice choice(decoders);
    std::string decoded;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        const bool probe = choice.probeDue();
        if (probe) {
            const auto time = [&](std::size_t decoder) {
                return std::chrono::nanoseconds(
                    static_cast<std::int64_t>(lzma::DecoderChoice::probeBytes) *
                    nsPerByte(decoder, chunk));
            };
            choice.probed(time(choice.inUse()), time(choice.other()));
        }
        decoded += static_cast<char>((probe ? 'A' : 'a') + choice.inUse());
        choice.chunkDecoded();
    }
    return decoded;
}

// Where the other decoder is slower, it is probed ever less often, down to
// once in 64 chunks; where it is at least a tenth faster twice in a row it
// takes over, and the first is probed in turn; once alone changes nothing.
TEST(DecoderChoice, TakesTheFasterAndProbesTheOtherEverLessOften)
{
    const auto steady = [](std::int64_t first, std::int64_t second) {
        return [=](std::size_t decoder, int /*chunk*/) { return decoder == 0 ? first : second; };
    };
    struct Case {
        const char* name;
        std::size_t decoders;
        std::function<std::int64_t(std::size_t, int)> nsPerByte;
        const char* chunks;
    };
    for (const Case& c : {
             Case{"one decoder", 1, steady(4, 0), "aaaaaaaaaaaaaaaa"},
             Case{"the other slower", 2, steady(4, 6), "aAaAaaaAaaaaaaaA"},
             Case{"the other faster", 2, steady(6, 4), "aABBbBbbbBbbbbbbbB"},
             Case{"the other under a tenth faster", 2, steady(20, 19), "aAaAaaaAaaaaaaaA"},
             Case{"the other a tenth faster or more", 2, steady(20, 17), "aABBbBbbbB"},
             Case{"the other faster on one stretch alone", 2,
                  [](std::size_t decoder, int chunk) { return decoder == 1 && chunk == 1 ? 1 : 4; },
                  "aAAaAaaaAaaaaaaaA"},
         }) {
        const std::string expected = c.chunks;
        EXPECT_EQ(chunksOver(c.decoders, c.nsPerByte, static_cast<int>(expected.size())), expected)
            << c.name;
    }
    const std::string chunks = chunksOver(2, steady(4, 6), 400);
    const std::size_t lastProbe = chunks.rfind('A');
    EXPECT_EQ(lastProbe - chunks.rfind('A', lastProbe - 1), lzma::DecoderChoice::longestGap);
}

} // namespace
