// orepack-pack: makes a packed file from any file, or around an LZMA stream
// another encoder made, for tests, examples and the benchmark, with ways to
// damage it on purpose; and takes packed files apart for the fuzz targets.

#include "Messages.h"
#include "Plan.h"
#include "fixtures.h"
#include "packer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// Goes to standard error, with exit status 2, when parse gives no request.
constexpr const char* usageText = R"(usage: orepack-pack [options] <in> <out>
       orepack-pack --frame --size N --crc N [options] <stream> <out>
       orepack-pack --decode-input --seed N <packed> <out>
       orepack-pack --fixtures <dir>
       orepack-pack --list-messages
       orepack-pack --list-statuses
       orepack-pack --list-output-cases
  --fixtures DIR    write the tests' fixtures (tests/fixtures.h) into DIR,
                    which must exist, and list each as "STATUS NAME", STATUS
                    being orepack's exit status on it
  --list-messages   list every fixed text orepack prints (Messages.h), one
                    a line: a whole line, or the start of one
  --list-statuses   list every exit status orepack ends with (Messages.h),
                    one a line, as the shell shows it
  --list-output-cases
                    list what an output path may hold before a run, in the
                    cases whose bytes reach it in different ways (Plan.h),
                    one a line
  --timestamp N     header timestamp (default 1600000000)
  --lc N --lp N --pb N, --dict BYTES, --level 0-9
  --end-marker      end the stream with an end marker
  --lzma-alone FILE also write the same stream as a .lzma file
  --crc N           store N as the CRC-32
  --size N          store N as the unpacked size
  --cut N           drop the last N bytes of the payload
  --flip OFFSET     invert the byte at OFFSET of the packed file
  --frame           <stream> is a raw LZMA stream, as xz --format=raw writes
                    it, framed as it is: --lc, --lp, --pb and --dict must be
                    its encoder's and give its property bytes; --size and
                    --crc are required; --end-marker says that it ends with
                    an end marker (a .lzma file of it then declares no size)
  --decode-input    write the decoding fuzz target's input made from the
                    packed file <packed>: its footer's size field, the seed
                    N of --seed (4 bytes), then its payload; nothing is
                    written for a file too short to hold a header and a footer
)";

// What the command line asks for: a file packed from data, a raw stream
// framed, or a packed file taken apart for the decoding fuzz target.
enum class Mode { pack, frame, decodeInput };

// An absent crc, size or flip differs from a given zero: --crc 0 stores 0 and --flip 0 inverts the
// first byte. For cut and seed zero is simply the default, so they need no optional.
struct Request {
    Mode mode = Mode::pack;
    packer::Options options;
    std::string input;
    std::string output;
    std::string lzmaAlonePath;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> size;
    std::uint64_t cut = 0;
    std::optional<std::uint64_t> flip;
    std::uint32_t seed = 0;
};

// Walks the arguments once, options and paths in any order, a later option overriding an earlier
// one. An empty result makes main print the usage text, while a missing or non-numeric value
// throws and is reported as an error.
std::optional<Request> parse(std::span<char*> args)
{
    Request request;
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Takes the argument after the option and moves i onto it, so that the loop doesn't read
        // it again as a path. An option must therefore call this just once.
        const auto value = [&]() -> std::uint64_t {
            if (i + 1 >= args.size()) {
                throw std::invalid_argument(std::string(arg) + " needs a value");
            }
            // Base 0 lets the prefix choose the base: 0x10 is 16, 010 is 8 and 10 is ten.
            return std::stoull(args[++i], nullptr, 0);
        };
        if (arg == "--timestamp") {
            request.options.timestamp = static_cast<std::uint32_t>(value());
        } else if (arg == "--lc") {
            request.options.lc = static_cast<int>(value());
        } else if (arg == "--lp") {
            request.options.lp = static_cast<int>(value());
        } else if (arg == "--pb") {
            request.options.pb = static_cast<int>(value());
        } else if (arg == "--dict") {
            request.options.dictionarySize = static_cast<std::uint32_t>(value());
        } else if (arg == "--level") {
            request.options.level = static_cast<int>(value());
        } else if (arg == "--end-marker") {
            request.options.endMarker = true;
        } else if (arg == "--lzma-alone" && i + 1 < args.size()) {
            // As the last argument, --lzma-alone fails this branch's test and ends in the
            // unknown-option branch, so it gives the usage text and not the exception of the
            // numeric options.
            request.lzmaAlonePath = args[++i];
        } else if (arg == "--crc") {
            request.crc = static_cast<std::uint32_t>(value());
        } else if (arg == "--size") {
            request.size = static_cast<std::uint32_t>(value());
        } else if (arg == "--cut") {
            request.cut = value();
        } else if (arg == "--flip") {
            request.flip = value();
        } else if (arg == "--frame") {
            request.mode = Mode::frame;
        } else if (arg == "--decode-input") {
            request.mode = Mode::decodeInput;
        } else if (arg == "--seed") {
            request.seed = static_cast<std::uint32_t>(value());
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            paths.emplace_back(arg);
        }
    }
    // run reads *request.size without a check in frame mode, and a raw stream doesn't tell the
    // CRC-32 of its unpacked data, so both must be known before a frame request leaves here.
    if (paths.size() != 2 || (request.mode == Mode::frame && (!request.crc || !request.size))) {
        return std::nullopt;
    }
    request.input = paths[0];
    request.output = paths[1];
    return request;
}

// Reads the whole file into memory, and an empty file gives an empty result. Binary mode matters:
// a text-mode stream could translate line ends or stop early on Windows.
packer::Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held before.
void writeAll(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), // NOLINT(*-reinterpret-cast)
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a failure that shows up only then, such as a full
    // disk, still sets the stream's state before the test below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The decoding fuzz target's input (tests/fuzz/fuzz_decode.cpp).
int writeDecodeInput(const Request& request)
{
    // unframe tests the length alone, so a file with a damaged signature or a wrong CRC-32 is
    // still taken apart.
    const auto framed = packer::unframe(readAll(request.input));
    if (!framed) {
        // A file that is too short counts as success, and an output file already there is left as
        // it was.
        return 0;
    }
    packer::Bytes input;
    // Both fields go out lowest byte first: a size of 0x102 becomes 02 01 00 00. With the seed
    // they fill the first 8 bytes, and the payload follows with its property bytes in front.
    for (const std::uint32_t field : {framed->size, request.seed}) {
        for (unsigned shift = 0; shift < 32; shift += 8) {
            input.push_back(static_cast<std::uint8_t>(field >> shift));
        }
    }
    input.insert(input.end(), framed->payload.begin(), framed->payload.end());
    writeAll(request.output, input);
    return 0;
}

// Gets a payload by encoding or framing, writes the .lzma copy if asked, then damages and writes
// the packed file. The order counts: the .lzma copy comes before --cut and --flip, so it keeps the
// whole stream.
int run(const Request& request)
{
    if (request.mode == Mode::decodeInput) {
        return writeDecodeInput(request);
    }
    const packer::Bytes input = readAll(request.input);
    packer::Bytes payload;
    // Stays the true input size when packing, even if --size is given: that option then changes
    // only the footer, not the size in the .lzma file.
    std::uint64_t unpackedSize = input.size();
    if (request.mode == Mode::frame) {
        // A raw stream has no property bytes, so they are put in front. From here on the payload
        // has the same layout as the one encode returns.
        payload = packer::properties(request.options);
        payload.insert(payload.end(), input.begin(), input.end());
        unpackedSize = *request.size;
    } else {
        payload = packer::encode(input, request.options);
    }
    if (!request.lzmaAlonePath.empty()) {
        // All ones in the size field of a .lzma file mean an unknown size, and a decoder then
        // relies on the end marker.
        const std::uint64_t declared = request.options.endMarker ? UINT64_MAX : unpackedSize;
        writeAll(request.lzmaAlonePath, packer::lzmaAlone(payload, declared));
    }
    // The minimum keeps the unsigned subtraction from wrapping: cutting 3 from a 10-byte payload
    // leaves 7, cutting 50 leaves none. Header and footer are added later, so they stay complete.
    payload.resize(payload.size() - std::min<std::uint64_t>(request.cut, payload.size()));
    // A framed stream's CRC-32 and size are always given.
    const std::uint32_t crc = request.crc ? *request.crc : packer::crc32(input);
    // In frame mode the input is the compressed stream, whose length would be the wrong size to
    // store; parse has made sure that --size is there to take its place.
    const std::uint32_t size = request.size.value_or(static_cast<std::uint32_t>(input.size()));
    packer::Bytes packed = packer::frame(payload, request.options.timestamp, crc, size);
    if (request.flip) {
        // The offset counts from the start of the file, so 0 to 6 hit the header and 7 is the
        // first byte after it. An offset past the end makes at throw before the packed file is
        // written. Inverting all bits changes the byte whatever it was: 0x56 becomes 0xA9.
        packed.at(*request.flip) ^= 0xFFU;
    }
    writeAll(request.output, packed);
    return 0;
}

// Prints a fixture's line only after its file is written, so a listed name has its file. A failed
// write throws and ends the run, leaving the earlier fixtures in place.
void writeFixtures(const std::filesystem::path& dir)
{
    for (const fixtures::Fixture& fixture : fixtures::all()) {
        writeAll((dir / fixture.name).string(), fixture.file);
        std::cout << fixture.status << ' ' << fixture.name << '\n';
    }
}

// One a line, as they are: a start of a line keeps its trailing space.
void listMessages()
{
    for (const std::string_view text : message::all) {
        std::cout << text << '\n';
    }
}

// As the shell shows them: -1 is 255.
void listStatuses()
{
    // Masking keeps the low 8 bits, so codes from 0 to 255 stay as they are and -2 would become
    // 254.
    constexpr int shown = 0xFF;
    for (const int code : status::all) {
        std::cout << (code & shown) << '\n';
    }
}

// The names come straight from pathHoldsNames, so a script reading this list follows changes to
// that table.
void listOutputCases()
{
    for (const std::string_view name : pathHoldsNames) {
        std::cout << name << '\n';
    }
}

} // namespace

// Exit status 0 means done, 1 an exception whose text is printed, 2 a command line that parse
// turned down.
int main(int argc, char* argv[])
{
    try {
        const std::span args(argv, static_cast<std::size_t>(argc));
        // The modes that take no <in> and <out> are matched here by exact argument count, before
        // parse, which doesn't know them. With --fixtures but no directory, parse sees an unknown
        // option and the usage text appears.
        if (args.size() == 3 && std::string_view(args[1]) == "--fixtures") {
            writeFixtures(args[2]);
            return 0;
        }
        if (args.size() == 2 && std::string_view(args[1]) == "--list-messages") {
            listMessages();
            return 0;
        }
        if (args.size() == 2 && std::string_view(args[1]) == "--list-statuses") {
            listStatuses();
            return 0;
        }
        if (args.size() == 2 && std::string_view(args[1]) == "--list-output-cases") {
            listOutputCases();
            return 0;
        }
        const auto request = parse(args);
        if (!request) {
            std::cerr << usageText;
            return 2;
        }
        return run(*request);
    } catch (const std::exception& error) {
        std::cerr << "orepack-pack: " << error.what() << '\n';
        return 1;
    }
}
