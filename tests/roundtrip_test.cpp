// Real data through two encoders and back through the program: the SDK's own
// encoder with assorted settings, and xz, which shares no code with the
// decoder we link.

#include "corpora.h"
#include "packer.h"
#include "run_program.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using packer::Bytes;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

// Machine code and tables: this test program itself, or on Windows, which
// has no /proc, the program under test.
Bytes binaryCorpus()
{
#ifdef _WIN32
    return corpora::binary(OREPACK_BINARY);
#else
    return corpora::binary("/proc/self/exe");
#endif
}

const Bytes& corpus(const std::string& name)
{
    static const Bytes text = corpora::text();
    static const Bytes binary = binaryCorpus();
    static const Bytes random = corpora::random();
    return name == "text" ? text : name == "binary" ? binary : random;
}

// xz's streams are made on the build machine (tests/make_xz_streams.sh, the
// same on every system, Windows having no xz): the corpus as
// OREPACK_XZ_STREAMS/<corpus>.data and the .lzma stream (properties, 64-bit
// size, stream) as <corpus>_<name>.lzma. The payload is the .lzma stream
// without its size.
struct XzTrip {
    Bytes data;
    Bytes payload;
};

XzTrip xzTrip(const std::string& corpus, const std::string& name)
{
    const std::filesystem::path folder = OREPACK_XZ_STREAMS;
    XzTrip trip;
    trip.data = readFile(folder / (corpus + ".data")).value_or(Bytes{});
    trip.payload = readFile(folder / (corpus + "_" + name + ".lzma")).value_or(Bytes{});
    EXPECT_GT(trip.payload.size(), 13U)
        << "no xz stream " << corpus << "_" << name << " in " << folder.string();
    if (trip.payload.size() > 13) {
        trip.payload.erase(trip.payload.begin() + 5, trip.payload.begin() + 13);
    }
    return trip;
}

struct RoundTrip {
    std::string name;
    std::string corpus;
    std::string xzStream; // empty: the SDK's encoder with `options`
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
        const auto add = [&](const std::string& name, const packer::Options& options = {}) {
            trips.push_back({std::string(corpus).append("_").append(name), corpus, "", options});
        };
        add("SdkDefaults");
        add("SdkLevel9EndMarker", sdk(9, 3, 0, 2, 1U << 24U, true));
        add("SdkSmallDictionary", sdk(5, 3, 0, 2, 1U << 12U, false));
        add("SdkLc0Lp2Pb0", sdk(3, 0, 2, 0, 1U << 20U, false));
        add("SdkLc8Lp0Pb4", sdk(6, 8, 0, 4, 1U << 22U, true));
        // As tests/make_xz_streams.sh names them.
        for (const std::string name :
             {"XzPreset0", "XzPreset6", "XzPreset9e", "XzLc0Lp2Pb0", "XzLc4Lp0Pb4"}) {
            trips.push_back({std::string(corpus).append("_").append(name), corpus, name});
        }
    }
    return trips;
}

class RoundTrips : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTrips, UnpackToTheIdenticalBytes)
{
    const RoundTrip& trip = GetParam();
    Bytes data;
    Bytes payload;
    if (trip.xzStream.empty()) {
        data = corpus(trip.corpus);
        ASSERT_FALSE(data.empty());
        payload = packer::encode(data, trip.options);
    } else {
        XzTrip xz = xzTrip(trip.corpus, trip.xzStream);
        ASSERT_FALSE(xz.data.empty()) << "no corpus " << trip.corpus << ".data";
        ASSERT_FALSE(xz.payload.empty());
        data = std::move(xz.data);
        payload = std::move(xz.payload);
    }
    const ScratchDir dir;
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

// xz's raw stream, which carries no properties, framed by orepack-pack
// --frame (the benchmark frames its largest file so): the tool writes the
// property bytes from its options and the fields it is given.
class PackToolFrame : public testing::TestWithParam<std::string> {};

TEST_P(PackToolFrame, FramesARawStreamThatUnpacksToTheIdenticalBytes)
{
    const std::filesystem::path folder = OREPACK_XZ_STREAMS;
    const auto data = readFile(folder / (GetParam() + ".data"));
    const auto stream = readFile(folder / (GetParam() + "_XzRawLc1Lp1Pb1.raw"));
    ASSERT_TRUE(data.has_value() && !data->empty()) << "no corpus in " << folder.string();
    ASSERT_TRUE(stream.has_value() && !stream->empty()) << "no raw stream in " << folder.string();
    const ScratchDir dir;
    writeFile(dir / "stream", *stream);

    const auto framed = testing_support::run(
        {OREPACK_PACK_TOOL, "--frame", "--lc", "1", "--lp", "1", "--pb", "1", "--dict",
         std::to_string(1U << 23U), "--size", std::to_string(data->size()), "--crc",
         std::to_string(packer::crc32(*data)), (dir / "stream").string(), (dir / "in").string()});
    ASSERT_EQ(framed.status, 0) << framed.err;

    const auto result = testing_support::runOrepack(
        {"--decompress", (dir / "in").string(), (dir / "out").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto output = readFile(dir / "out");
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(*output == *data) << "the unpacked bytes differ";
}

INSTANTIATE_TEST_SUITE_P(XzRaw, PackToolFrame, testing::Values("text", "binary", "random"));

} // namespace
