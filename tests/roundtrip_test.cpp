// Real data through two encoders and back through the program: the SDK's own
// encoder with assorted settings, and xz, which shares no code with the
// decoder we link.

#include "packer.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using packer::Bytes;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

constexpr std::size_t corpusSize = 2U << 20U;

Bytes textCorpus()
{
    const std::vector<std::string> words = {
        "the",     "packed", "file", "header", "footer", "stream", "decoder", "of",
        "and",     "a",      "size", "CRC",    "bytes",  "is",     "to",      "in",
        "orepack", "LZMA",   "data", "memory", "output", "check",  "range",   "coder"};
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    Bytes text;
    std::size_t column = 0;
    while (text.size() < corpusSize) {
        const std::string& word = words[pick(random)];
        text.insert(text.end(), word.begin(), word.end());
        column += word.size() + 1;
        text.push_back(column > 72 ? '\n' : ' ');
        column = column > 72 ? 0 : column;
    }
    text.resize(corpusSize);
    return text;
}

// Machine code and tables: this test program itself, or on Windows, which
// has no /proc, the program under test.
Bytes binaryCorpus()
{
#ifdef _WIN32
    Bytes bytes = readFile(OREPACK_BINARY).value_or(Bytes{});
#else
    Bytes bytes = readFile("/proc/self/exe").value_or(Bytes{});
#endif
    bytes.resize(std::min(bytes.size(), corpusSize));
    return bytes;
}

Bytes randomCorpus()
{
    std::mt19937 random(7);
    Bytes bytes(corpusSize);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

const Bytes& corpus(const std::string& name)
{
    static const Bytes text = textCorpus();
    static const Bytes binary = binaryCorpus();
    static const Bytes random = randomCorpus();
    return name == "text" ? text : name == "binary" ? binary : random;
}

// xz's .lzma stream (properties, 64-bit size, stream) as a packed payload.
Bytes xzPayload(const ScratchDir& dir, const Bytes& data, const std::string& filter)
{
    writeFile(dir / "data", data);
    const auto xz = testing_support::run(
        {"xz", "--format=lzma", "--lzma1=" + filter, "--stdout", (dir / "data").string()});
    EXPECT_EQ(xz.status, 0) << xz.err;
    Bytes stream(xz.out.begin(), xz.out.end());
    EXPECT_GT(stream.size(), 13U);
    stream.erase(stream.begin() + 5, stream.begin() + 13);
    return stream;
}

struct RoundTrip {
    std::string name;
    std::string corpus;
    std::string xzFilter; // empty: the SDK's encoder with `options`
    packer::Options options = {};
};

void PrintTo(const RoundTrip& trip, std::ostream* os)
{
    *os << trip.name;
}

packer::Options sdk(int level, int lc, int lp, int pb, std::uint32_t dictionary, bool endMarker)
{
    packer::Options options;
    options.level = level;
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.dictionarySize = dictionary;
    options.endMarker = endMarker;
    return options;
}

std::vector<RoundTrip> roundTrips()
{
    std::vector<RoundTrip> trips;
    for (const std::string corpus : {"text", "binary", "random"}) {
        const auto add = [&](const std::string& name, const std::string& filter,
                             const packer::Options& options = {}) {
            trips.push_back(
                {std::string(corpus).append("_").append(name), corpus, filter, options});
        };
        add("SdkDefaults", "");
        add("SdkLevel9EndMarker", "", sdk(9, 3, 0, 2, 1U << 24U, true));
        add("SdkSmallDictionary", "", sdk(5, 3, 0, 2, 1U << 12U, false));
        add("SdkLc0Lp2Pb0", "", sdk(3, 0, 2, 0, 1U << 20U, false));
        add("SdkLc8Lp0Pb4", "", sdk(6, 8, 0, 4, 1U << 22U, true));
        add("XzPreset0", "preset=0");
        add("XzPreset6", "preset=6");
        add("XzPreset9e", "preset=9e");
        add("XzLc0Lp2Pb0", "preset=6,lc=0,lp=2,pb=0");
        add("XzLc4Lp0Pb4", "preset=6,lc=4,lp=0,pb=4");
    }
    return trips;
}

class RoundTrips : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTrips, UnpackToTheIdenticalBytes)
{
    const RoundTrip& trip = GetParam();
#ifdef _WIN32
    if (!trip.xzFilter.empty()) {
        GTEST_SKIP() << "Windows has no xz";
    }
#endif
    const Bytes& data = corpus(trip.corpus);
    ASSERT_FALSE(data.empty());
    const ScratchDir dir;

    const Bytes payload = trip.xzFilter.empty() ? packer::encode(data, trip.options)
                                                : xzPayload(dir, data, trip.xzFilter);
    writeFile(dir / "in", packer::frame(payload, 1600000000, packer::crc32(data),
                                        static_cast<std::uint32_t>(data.size())));

    const auto result = testing_support::runOrepack(
        {"--decompress", (dir / "in").string(), (dir / "out").string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Timestamp: 2020-09-13 12:26:40\n");
    const auto output = readFile(dir / "out");
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(*output == data) << "the unpacked bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Encoders, RoundTrips, testing::ValuesIn(roundTrips()),
                         [](const auto& info) { return info.param.name; });

} // namespace
