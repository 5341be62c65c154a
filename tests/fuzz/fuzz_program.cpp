// Fuzz target over the whole program: each input is written to a file and
// unpacked with `orepack --decompress <in> <out>`, through the very main() the
// program runs (compiled here as orepack_main). After every run:
// - a status of 0 means the output holds exactly the declared number of bytes
//   and their CRC-32 is the one in the footer;
// - any other status means no output file was created, and an existing one
//   still holds what it held;
// - an output in a folder that does not exist is never written (11 where
//   the input is good);
// - no file the run opened is still open, and the folder holds no other name.
// The header's first timestamp byte chooses the output: a new one, an
// existing one (rewritten in place), or one in a missing folder, so that
// every way the program keeps the bytes is fuzzed.
// The sanitizers catch crashes, overreads and leaks; libFuzzer's -timeout
// catches hangs.

#include "fuzz_support.h"
#include "packer.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// main() of main.cpp, renamed for this target.
int orepack_main(int argc, char* argv[]); // NOLINT(*-avoid-c-arrays): main's own signature

namespace {

constexpr std::size_t footerSize = 10;
constexpr std::size_t footerCrcOffset = 0;
constexpr std::size_t footerSizeOffset = 4;

struct Scratch {
    std::string dir;
    std::string input;
    std::string output;
    std::string missing; // in a folder that does not exist
};

const std::vector<std::uint8_t> previous = {'o', 'l', 'd', '\n'};

Scratch scratch;
std::ptrdiff_t descriptorsBefore = 0;

void removeScratch()
{
    unlink(scratch.input.c_str());
    unlink(scratch.output.c_str());
    rmdir(scratch.dir.c_str());
}

// A folder of this process's own, in memory where the system offers one.
void makeScratch()
{
    const char* parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(parent) + "/orepack-fuzz-XXXXXX";
    fuzz::require(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    scratch = {pattern, pattern + "/in", pattern + "/out", pattern + "/missing/out"};
    std::atexit(removeScratch);
}

// Counted before and after every run: a file the run left open raises it.
// Only the run's own files count (the input, the output, staging files, all
// in the scratch folder): the sanitizers' runtime opens files of its own in
// threads of its own, at any moment.
std::ptrdiff_t openDescriptorCount()
{
    std::ptrdiff_t count = 0;
    std::error_code error;
    for (const auto& descriptor : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(descriptor.path(), error).string();
        count += static_cast<std::ptrdiff_t>(target.starts_with(scratch.dir + "/"));
    }
    return count;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), // NOLINT(*-reinterpret-cast)
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    fuzz::require(out.good(), "cannot write a scratch file");
}

std::vector<std::uint8_t> readOutput()
{
    std::ifstream in(scratch.output, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::ptrdiff_t namesInScratch()
{
    const std::filesystem::directory_iterator names(scratch.dir);
    return std::distance(begin(names), end(names));
}

enum class OutputKind { fresh, existing, inMissingFolder };

OutputKind outputKindFor(std::span<const std::uint8_t> file)
{
    constexpr std::size_t choiceOffset = 3; // the timestamp's first byte
    constexpr int kinds = 3;
    if (file.size() <= choiceOffset) {
        return OutputKind::fresh;
    }
    return static_cast<OutputKind>(file[choiceOffset] % kinds);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fuzz::silenceStandardOutput();
    makeScratch();
    descriptorsBefore = openDescriptorCount();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> file(data, data + size);
    std::uint32_t declaredSize = 0;
    std::uint32_t declaredCrc = 0;
    if (file.size() >= footerSize) {
        const std::span footer = std::span(file).last<footerSize>();
        const auto sizeField = footer.subspan<footerSizeOffset, 4>();
        declaredSize = fuzz::cappedSize(fuzz::readLittleEndian32(sizeField));
        fuzz::writeLittleEndian32(sizeField, declaredSize);
        declaredCrc = fuzz::readLittleEndian32(footer.subspan<footerCrcOffset, 4>());
    }
    writeFile(scratch.input, file);
    unlink(scratch.output.c_str());
    const OutputKind kind = outputKindFor(file);
    if (kind == OutputKind::existing) {
        writeFile(scratch.output, previous);
    }
    const std::ptrdiff_t namesBefore = namesInScratch();

    std::string program = "orepack";
    std::string command = "--decompress";
    std::string& output = kind == OutputKind::inMissingFolder ? scratch.missing : scratch.output;
    std::array<char*, 5> argv = {program.data(), command.data(), scratch.input.data(),
                                 output.data(), nullptr};
    const int status = orepack_main(4, argv.data());

    fuzz::require(status >= 0 && status <= 12, "the exit status is not one of 0 to 12");
    if (kind == OutputKind::inMissingFolder) {
        fuzz::require(status != 0 && status != 12, "an output in a missing folder was written");
        fuzz::require(!std::filesystem::exists(scratch.dir + "/missing"), "a folder was made");
    }
    struct stat written {};
    const bool outputExists = stat(scratch.output.c_str(), &written) == 0;
    if (status == 0) {
        fuzz::require(outputExists, "status 0 without an output file");
        fuzz::require(written.st_size == declaredSize, "the output is not of the declared size");
        fuzz::require(packer::crc32(readOutput()) == declaredCrc,
                      "the output's CRC-32 is not the footer's");
    } else if (kind == OutputKind::existing) {
        fuzz::require(readOutput() == previous, "a failed run changed the existing output");
    } else {
        fuzz::require(!outputExists, "a failed run created the output file");
    }
    const std::ptrdiff_t namesMade = status == 0 && kind == OutputKind::fresh ? 1 : 0;
    fuzz::require(namesInScratch() == namesBefore + namesMade, "a run left a name behind");
    fuzz::require(openDescriptorCount() == descriptorsBefore, "a run left a file open");
    return 0;
}
