#include "LZMA.h"
#include "packer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using packer::Bytes;

const Bytes sample = [] {
    const std::string text = "lzma adapter sample, lzma adapter sample, lzma adapter sample\n";
    return Bytes(text.begin(), text.end());
}();

struct DecodeResult {
    bool ok;
    std::string printed;
};

DecodeResult decode(Bytes& dst, const Bytes& payload)
{
    testing::internal::CaptureStdout();
    const bool ok = lzma::decompress(dst.data(), dst.size(), payload.data(), payload.size());
    return {ok, testing::internal::GetCapturedStdout()};
}

TEST(LzmaDecompress, DecodesIntoTheCallersBuffer)
{
    Bytes out(sample.size());
    const DecodeResult result = decode(out, packer::encode(sample));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.printed, "");
    EXPECT_EQ(out, sample);
}

TEST(LzmaDecompress, EndMarkerBeforeTheSizeLeavesTheRestAsItWas)
{
    packer::Options options;
    options.endMarker = true;
    Bytes out(sample.size() + 50, 0);
    const DecodeResult result = decode(out, packer::encode(sample, options));
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(std::equal(sample.begin(), sample.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(sample.size()), out.end(),
                            [](std::uint8_t byte) { return byte == 0; }));
}

TEST(LzmaDecompress, EmptyStreamFillsAnEmptyBuffer)
{
    Bytes out;
    const DecodeResult result = decode(out, packer::encode({}));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.printed, "");
}

struct BadPayload {
    std::string name;
    Bytes payload;
    std::size_t outputSize;
    std::string printed;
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
    const std::string inputEof = "LzmaDecode() failed with SZ_ERROR_INPUT_EOF\n";
    return {
        {"FirstStreamByteNotZero", withByte(good, 5, 1), sample.size(),
         "LzmaDecode() failed with SZ_ERROR_DATA\n"},
        {"PropertyByteAbove224", withByte(good, 0, 225), sample.size(),
         "LzmaDecode() failed with SZ_ERROR_UNSUPPORTED\n"},
        {"NoBytes", {}, sample.size(), inputEof},
        {"FourPropertyBytes", firstBytes(good, 4), sample.size(), inputEof},
        {"PropertiesOnly", firstBytes(good, 5), sample.size(), inputEof},
        {"NineBytes", firstBytes(good, 9), sample.size(), inputEof},
        {"StreamCutShort", firstBytes(good, good.size() - 3), sample.size(), inputEof},
        {"NoEndMarkerBeforeTheSize", good, sample.size() + 1, inputEof},
    };
}

void PrintTo(const BadPayload& bad, std::ostream* os)
{
    *os << bad.name;
}

class LzmaDecompressRejects : public testing::TestWithParam<BadPayload> {};

TEST_P(LzmaDecompressRejects, NamingTheDecodersResult)
{
    const BadPayload& bad = GetParam();
    Bytes out(bad.outputSize);
    const DecodeResult result = decode(out, bad.payload);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.printed, bad.printed);
}

INSTANTIATE_TEST_SUITE_P(BadPayloads, LzmaDecompressRejects, testing::ValuesIn(badPayloads()),
                         [](const auto& info) { return info.param.name; });

} // namespace
