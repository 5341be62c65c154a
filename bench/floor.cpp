// orepack_floor: the least time orepack's design allows, measured in process.
// For each packed file named on the command line, "floor" times what orepack
// cannot avoid: one LzmaDecode call into an output buffer that is already
// touched, and one CRC-32 pass over it. The other cases time the parts of a
// real run that the floor leaves out, so a gap between orepack and the floor
// can be traced to one of them:
//   decode  LzmaDecode alone, into the touched buffer
//   crc     CrcCalc alone
//   fresh   a buffer allocated as orepack allocates it, decoded, checked and
//           released: the floor plus the first touch of every page
//   write   the unpacked bytes written to a new file from one buffer
//   window  orepack's decoding step: the payload read in pieces and decoded
//           through a window of the dictionary's size, with the CRC-32 of
//           each stretch taken while it is in cache; nothing is written
//   nocrc   the same without the CRC-32, so that window - nocrc is what the
//           CRC-32 costs when it follows the decoder stretch by stretch
//
//   orepack_floor [benchmark flags] FILE.packed...
//
// Cases are named <case>/<file name without .packed>; "write" uses a scratch
// file orepack_floor.out in the current folder.

#include "CRC32.h"
#include "LZMA.h"
#include "packer.h"

#include <7zCrc.h>
#include <LzmaDec.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* scratchPath = "orepack_floor.out";

// Its payload holds the property bytes and the stream.
using Packed = packer::Framed;

Packed load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    auto packed = packer::unframe(file);
    if (!in || !packed || packed->payload.size() < LZMA_PROPS_SIZE) {
        throw std::runtime_error("cannot read a packed file at " + path);
    }
    return std::move(*packed);
}

struct FreeBytes {
    void operator()(std::uint8_t* bytes) const
    {
        std::free(bytes); // NOLINT(cppcoreguidelines-no-malloc)
    }
};

using Bytes = std::unique_ptr<std::uint8_t[], FreeBytes>; // NOLINT(*-avoid-c-arrays)

// The output buffer as orepack makes it.
Bytes zeroedBytes(std::size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc)
    return Bytes(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

void* Alloc(ISzAllocPtr /*unused*/, size_t size)
{
    return std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc)
}

void Free(ISzAllocPtr /*unused*/, void* address)
{
    std::free(address); // NOLINT(cppcoreguidelines-no-malloc)
}

const ISzAlloc allocator = {Alloc, Free};

bool decode(std::uint8_t* output, const Packed& packed)
{
    SizeT outputLength = packed.size;
    SizeT inputLength = packed.payload.size() - LZMA_PROPS_SIZE;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    return LzmaDecode(output, &outputLength, packed.payload.data() + LZMA_PROPS_SIZE, &inputLength,
                      packed.payload.data(), LZMA_PROPS_SIZE, LZMA_FINISH_END, &status,
                      &allocator) == SZ_OK;
}

bool checks(const std::uint8_t* output, const Packed& packed)
{
    return CrcCalc(output, packed.size) == packed.crc;
}

bool write(const std::uint8_t* output, const Packed& packed)
{
    std::FILE* file = std::fopen(scratchPath, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(output, 1, packed.size, file) == packed.size;
    return std::fclose(file) == 0 && written;
}

// Decodes as orepack does, through its own window; no bytes are kept.
bool decodeThroughWindow(const Packed& packed, bool withCrc)
{
    std::size_t at = 0;
    const lzma::Reader read = [&](std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min(buffer.size(), packed.payload.size() - at);
        std::memcpy(buffer.data(), packed.payload.data() + at, count);
        at += count;
        return count;
    };
    Crc32 crc;
    const lzma::Keeper keep = [&](std::uint64_t /*offset*/, std::span<const std::uint8_t> bytes) {
        if (withCrc) {
            crc.add(bytes);
        }
    };
    const lzma::Result result =
        lzma::decompress(packed.payload.size(), read, nullptr, packed.size, keep);
    if (result.status != lzma::Status::decoded) {
        return false;
    }
    crc.addZeros(packed.size - result.produced);
    return !withCrc || crc.value() == packed.crc;
}

enum class Case { floor, decode, crc, fresh, write, window, nocrc };

void run(benchmark::State& state, const Packed& packed, Case which)
{
    const Bytes touched = zeroedBytes(packed.size);
    if (!touched) {
        state.SkipWithError("no memory for the output");
        return;
    }
    // Every page written once; the CRC-32 alone needs the real bytes.
    std::memset(touched.get(), 1, packed.size);
    if (which == Case::crc && !decode(touched.get(), packed)) {
        state.SkipWithError("the file does not unpack");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        switch (which) {
        case Case::floor:
            ok = decode(touched.get(), packed) && checks(touched.get(), packed);
            break;
        case Case::decode:
            ok = decode(touched.get(), packed);
            break;
        case Case::crc:
            ok = checks(touched.get(), packed);
            break;
        case Case::fresh: {
            const Bytes output = zeroedBytes(packed.size);
            ok = output && decode(output.get(), packed) && checks(output.get(), packed);
            break;
        }
        case Case::window:
        case Case::nocrc:
            ok = decodeThroughWindow(packed, which == Case::window);
            break;
        case Case::write:
            state.PauseTiming();
            std::remove(scratchPath);
            state.ResumeTiming();
            ok = write(touched.get(), packed);
            break;
        }
        if (!ok) {
            state.SkipWithError("the run failed");
            break;
        }
    }
    if (which == Case::write) {
        std::remove(scratchPath);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * packed.size);
}

} // namespace

int main(int argc, char* argv[])
{
    benchmark::Initialize(&argc, argv);
    CrcGenerateTable();
    const std::span args(argv, static_cast<std::size_t>(argc));
    if (args.size() < 2) {
        std::cerr << "usage: orepack_floor [benchmark flags] FILE.packed...\n";
        return 2;
    }
    // Registered benchmarks keep a pointer to their file's data until the end.
    std::vector<std::unique_ptr<Packed>> files;
    constexpr std::array<std::pair<const char*, Case>, 7> cases = {{{"floor", Case::floor},
                                                                    {"decode", Case::decode},
                                                                    {"crc", Case::crc},
                                                                    {"fresh", Case::fresh},
                                                                    {"write", Case::write},
                                                                    {"window", Case::window},
                                                                    {"nocrc", Case::nocrc}}};
    for (const char* path : args.subspan(1)) {
        try {
            files.push_back(std::make_unique<Packed>(load(path)));
        } catch (const std::exception& error) {
            std::cerr << "orepack_floor: " << error.what() << '\n';
            return 1;
        }
        const Packed& packed = *files.back();
        const std::string name = std::filesystem::path(path).stem().string();
        for (const auto& [caseName, which] : cases) {
            benchmark::RegisterBenchmark(
                (std::string(caseName) + "/" + name).c_str(),
                [&packed, which = which](benchmark::State& state) { run(state, packed, which); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
