// The program as a user runs it: one table of command lines, each with its
// input, the exact standard output, the exit status and what must hold of the
// output file afterwards.

#include "CRC32.h"
#include "fixtures.h"
#include "packer.h"
#include "run_program.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#endif

namespace {

using packer::Bytes;
using testing_support::pathFromUtf8;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::toBytes;
using testing_support::utf8Of;
using testing_support::writeFile;

using fixtures::dataError;
using fixtures::declaringSize;
using fixtures::defaultStamp;
using fixtures::footerSize;

const Bytes sample = fixtures::sample();
const std::string previousOutput = "previous output\n";

Bytes packed(const Bytes& data = sample, const packer::Options& options = {})
{
    return packer::pack(data, options);
}

Bytes stamped(std::uint32_t timestamp)
{
    packer::Options options;
    options.timestamp = timestamp;
    return packed(sample, options);
}

// `sample` ended by an end marker, in a footer that declares 4 GiB - 1 bytes
// with their right CRC-32: quick to decode, but 4 GiB to hold.
Bytes hugeAfterEndMarker()
{
    constexpr std::uint32_t size = 4294967295U;
    packer::Options options;
    options.endMarker = true;
    Crc32 crc;
    crc.add(sample);
    crc.addZeros(size - sample.size());
    return packer::frame(packer::encode(sample, options), 1600000000, crc.value(), size);
}

Bytes withEndMarker(const Bytes& data = sample)
{
    packer::Options options;
    options.endMarker = true;
    return packed(data, options);
}

// Larger than the stream's buffer, so it is written straight through.
Bytes largeSample()
{
    Bytes data(256U << 10U);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    }
    return data;
}

packer::Options fastOptions()
{
    packer::Options options;
    options.level = 1;
    return options;
}

enum class InputKind {
    bytes,     // a regular file holding `input`
    directory, // {in} is a directory
    fifo,      // {in} is a named pipe with a writer attached
    sparse,    // `input` with a hole of 1 GiB after the header, so the payload is huge
    farFooter, // `input` with a hole of 5 GiB before the footer, past 32-bit offsets
};

// What keeps an existing {out} from being written.
enum class OutputLock {
    none,
    readOnly, // no write permission (on Windows, the read-only attribute)
    heldOpen, // another program holds it open and lets no one write to it (Windows)
};

constexpr std::uint64_t oneGiB = 1ULL << 30U;
constexpr std::uint64_t memoryLimit = 256ULL << 20U;

struct CliCase {
    std::string name;
    std::vector<std::string> args;   // {in}, {out} and {dir} are replaced
    std::optional<Bytes> input = {}; // written to {in}; none: no such file
    bool outputExists = false;       // {out} holds previousOutput before the run
    int status = 0;
    std::string printed;              // the whole of standard output
    std::optional<Bytes> output = {}; // expected at outputPath; none: absent or untouched
    std::string outputPath = "{out}";
    InputKind inputKind = InputKind::bytes;
    std::optional<std::uint64_t> addressSpace = {}; // limit on the program's memory
    bool outputIsFifo = false;                      // {dir}/fifo is a named pipe
    std::string inputPath = "{in}";                 // where `input` is written
    OutputLock outputLock = OutputLock::none;
};

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<std::string> unpack = {"--decompress", "{in}", "{out}"};

std::vector<CliCase> cases()
{
    const std::string usage = "Usage: orepack --decompress <in> <out>\n";
    const Bytes good = packed();
    const Bytes large = largeSample();
    const Bytes tinyBrokenStream = {0x5D, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6};
#ifdef _WIN32
    const std::string isADirectory = "Permission denied";
#else
    const std::string isADirectory = "Is a directory";
#endif

    std::vector<CliCase> cases = {
        // The command line.
        {"NoArguments", {}, good, true, 255, usage},
        {"TwoArguments", {"--decompress", "{in}"}, good, true, 255, usage},
        {"FourArguments", {"--decompress", "{in}", "{out}", "extra"}, good, true, 255, usage},
        {"CommandInOtherCase", {"--Decompress", "{in}", "{out}"}, good, true, 255, usage},
        {"ShortOption", {"-d", "{in}", "{out}"}, good, true, 255, usage},

        // Reading the input; its damaged kinds are the shared fixtures below.
        {"MissingInput", unpack, std::nullopt, true, 1,
         "Failed to open file at {in}: No such file or directory\n"},
        {"TimestampZero", unpack, stamped(0), false, 0, "Timestamp: 1970-01-01 00:00:00\n", sample},
        {"TimestampAllOnes", unpack, stamped(4294967295U), false, 0,
         "Timestamp: 2106-02-07 06:28:15\n", sample},
        {"TimestampSigned32BitOverflow", unpack, stamped(2147483648U), false, 0,
         "Timestamp: 2038-01-19 03:14:08\n", sample},

        // Writing the output.
        {"Unpacks", unpack, good, false, 0, defaultStamp, sample},
        {"ReplacesAnExistingOutput", unpack, good, true, 0, defaultStamp, sample},
        {"EmptyData", unpack, packed({}), true, 0, defaultStamp, Bytes{}},
        // The bytes between an end marker and the footer are ignored however
        // many: here the footer lies past 4 GiB, where 32-bit offsets end.
        {.name = "FooterPastFourGiB",
         .args = unpack,
         .input = withEndMarker(),
         .status = 0,
         .printed = defaultStamp,
         .output = sample,
         .inputKind = InputKind::farFooter},
        {"SamePathForInputAndOutput",
         {"--decompress", "{in}", "{in}"},
         good,
         false,
         0,
         defaultStamp,
         sample,
         "{in}"},
        {.name = "NonAsciiPaths",
         .args = {"--decompress", "{dir}/données/日本語.packed", "{dir}/données/日本語.txt"},
         .input = good,
         .printed = defaultStamp,
         .output = sample,
         .outputPath = "{dir}/données/日本語.txt",
         .inputPath = "{dir}/données/日本語.packed"},
        {.name = "NonAsciiInputMissing",
         .args = {"--decompress", "{dir}/données/日本語.packed", "{out}"},
         .status = 1,
         .printed =
             "Failed to open file at {dir}/données/日本語.packed: No such file or directory\n",
         .inputPath = "{dir}/données/日本語.packed"},
        {"OutputInMissingDirectory",
         {"--decompress", "{in}", "{dir}/missing/out"},
         good,
         false,
         11,
         defaultStamp + "Failed to open file at {dir}/missing/out: No such file or directory\n"},
        {"OutputIsADirectory",
         {"--decompress", "{in}", "{dir}"},
         good,
         false,
         11,
         defaultStamp + "Failed to open file at {dir}: " + isADirectory + "\n"},
#ifdef _WIN32
        // Windows opens no directory as a file, for reading either.
        {.name = "InputIsADirectory",
         .args = unpack,
         .outputExists = true,
         .status = 1,
         .printed = "Failed to open file at {in}: Permission denied\n",
         .inputKind = InputKind::directory},
        {.name = "OutputHeldOpenByAnotherProgram",
         .args = unpack,
         .input = good,
         .outputExists = true,
         .status = 11,
         .printed = defaultStamp + "Failed to open file at {out}: Permission denied\n",
         .outputLock = OutputLock::heldOpen},
#else
        {.name = "InputIsADirectory",
         .args = unpack,
         .outputExists = true,
         .status = 3,
         .printed = "Failed to read footer!\n",
         .inputKind = InputKind::directory},
#endif
        {.name = "OutputIsReadOnly",
         .args = unpack,
         .input = good,
         .outputExists = true,
         .status = 11,
         .printed = defaultStamp + "Failed to open file at {out}: Permission denied\n",
         .outputLock = OutputLock::readOnly},
        {.name = "InputIsAFifo",
         .args = unpack,
         .outputExists = true,
         .status = 2,
         .printed = "",
         .inputKind = InputKind::fifo},
        // Neither the payload nor the output is held in memory, so a limit
        // far below their sizes changes nothing, for a FIFO too.
        {.name = "HugePayloadIsReadInPieces",
         .args = unpack,
         .input = good,
         .outputExists = true,
         .status = 10,
         .printed = defaultStamp + "Unmatching CRC!\n",
         .inputKind = InputKind::sparse,
         .addressSpace = memoryLimit},
        {.name = "HugeOutputOnAFileSystemNeedsNoMemory",
         .args = unpack,
         .input = declaringSize(4294967295U, tinyBrokenStream),
         .outputExists = false,
         .status = 9,
         .printed = defaultStamp + dataError,
         .addressSpace = memoryLimit},
        // A typo in the output's folder shows as it always did, after the
        // CRC-32 check, without first holding the output anywhere.
        {.name = "HugeOutputInAMissingFolderNeedsNoMemory",
         .args = {"--decompress", "{in}", "{dir}/missing/out"},
         .input = hugeAfterEndMarker(),
         .status = 11,
         .printed =
             defaultStamp + "Failed to open file at {dir}/missing/out: No such file or directory\n",
         .addressSpace = memoryLimit},
        {.name = "HugeOutputToAFifoNeedsNoMemory",
         .args = {"--decompress", "{in}", "{dir}/fifo"},
         .input = declaringSize(4294967295U, tinyBrokenStream),
         .status = 9,
         .printed = defaultStamp + dataError,
         .addressSpace = memoryLimit,
         .outputIsFifo = true},
        {"SmallOutputOnAFullDevice",
         {"--decompress", "{in}", "/dev/full"},
         good,
         false,
         12,
         defaultStamp + "Failed to write data to file!\n"},
        {"LargeOutputOnAFullDevice",
         {"--decompress", "{in}", "/dev/full"},
         packed(large, fastOptions()),
         false,
         12,
         defaultStamp + "Failed to write data to file!\n"},
    };

    // The shared fixtures, each with no output before the run, when none
    // may be made, and with one, which a failed run must leave as it was.
    for (fixtures::Fixture& fixture : fixtures::all()) {
        cases.push_back({.name = fixture.name,
                         .args = unpack,
                         .input = fixture.file,
                         .status = fixture.status,
                         .printed = fixture.printed,
                         .output = fixture.unpacked});
        cases.push_back({.name = fixture.name + "WithAnExistingOutput",
                         .args = unpack,
                         .input = std::move(fixture.file),
                         .outputExists = true,
                         .status = fixture.status,
                         .printed = std::move(fixture.printed),
                         .output = std::move(fixture.unpacked)});
    }
    return cases;
}

std::string substituted(std::string text, const ScratchDir& dir)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"{in}", utf8Of(dir / "in")},
        {"{out}", utf8Of(dir / "out")},
        {"{dir}", utf8Of(dir.path())},
    };
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, name.size(), value);
            at += value.size();
        }
    }
    return text;
}

// Closes the descriptor it holds, if any, when it goes away.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;

private:
    int fd_;
};

// `bytes` with a hole of `holeSize` zero bytes after the first `at`.
void writeWithHole(const std::filesystem::path& path, const Bytes& bytes, std::size_t at,
                   std::uint64_t holeSize)
{
    const auto split = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    writeFile(path, Bytes(bytes.begin(), split));
    std::filesystem::resize_file(path, at + holeSize);
    std::ofstream tail(path, std::ios::binary | std::ios::app);
    tail.write(reinterpret_cast<const char*>(&*split), // NOLINT(*-reinterpret-cast)
               static_cast<std::streamsize>(bytes.size() - at));
}

// Makes {in} as the case wants it. For a FIFO the returned descriptor keeps
// a writer attached, so that opening it for reading does not block.
int prepareInputDescriptor(const CliCase& c, const std::filesystem::path& path)
{
    switch (c.inputKind) {
    case InputKind::bytes:
        std::filesystem::create_directories(path.parent_path());
        if (c.input) {
            writeFile(path, *c.input);
        }
        return -1;
    case InputKind::directory:
        std::filesystem::create_directory(path);
        return -1;
    case InputKind::fifo:
#ifdef _WIN32
        throw std::logic_error("no FIFOs on Windows");
#else
        if (mkfifo(path.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        return open(path.c_str(), O_RDWR | O_NONBLOCK); // NOLINT(*-vararg)
#endif
    case InputKind::sparse:
        writeWithHole(path, c.input.value(), 7, oneGiB);
        return -1;
    case InputKind::farFooter:
        writeWithHole(path, c.input.value(), c.input->size() - footerSize, 5 * oneGiB);
        return -1;
    }
    return -1;
}

FileDescriptor prepareInput(const CliCase& c, const std::filesystem::path& path)
{
    return FileDescriptor(prepareInputDescriptor(c, path));
}

// The names in a folder: a run may add its output there, and nothing else.
std::set<std::string> namesIn(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Keeps a file from being written for as long as it lives.
class Locked {
public:
    Locked(OutputLock lock, std::filesystem::path path) : lock_(lock), path_(std::move(path))
    {
        using std::filesystem::perms;
        if (lock_ == OutputLock::readOnly) {
            std::filesystem::permissions(
                path_, perms::owner_write | perms::group_write | perms::others_write,
                std::filesystem::perm_options::remove);
        }
#ifdef _WIN32
        if (lock_ == OutputLock::heldOpen) {
            descriptor_ = _wsopen(path_.c_str(), _O_RDONLY, _SH_DENYWR);
        }
#endif
    }
    // Writable again, so that the scratch folder can be removed.
    ~Locked()
    {
        std::error_code ignored;
        if (lock_ == OutputLock::readOnly) {
            std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        }
#ifdef _WIN32
        if (descriptor_ >= 0) {
            _close(descriptor_);
        }
#endif
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked(Locked&&) = delete;
    Locked& operator=(Locked&&) = delete;

    // Whether the file can be written all the same: root, and Wine run by
    // root, may write a read-only file.
    [[nodiscard]] bool ineffective() const
    {
        return lock_ != OutputLock::none && std::ofstream(path_, std::ios::app).is_open();
    }

private:
    OutputLock lock_;
    std::filesystem::path path_;
#ifdef _WIN32
    int descriptor_ = -1; // the hold of "another program" on the file
#endif
};

#ifdef _WIN32
// Why a case cannot be set up on Windows, or null when it can.
const char* notOnWindows(const CliCase& c)
{
    if (c.inputKind == InputKind::fifo || c.outputIsFifo) {
        return "Windows has no named pipes in its file systems (FIFOs)";
    }
    if (std::find(c.args.begin(), c.args.end(), "/dev/full") != c.args.end()) {
        return "Windows has no device that is always full (/dev/full)";
    }
    return nullptr;
}
#endif

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, PrintsExitsAndWritesAsExpected)
{
    const CliCase& c = GetParam();
#ifdef OREPACK_SANITIZE
    if (c.addressSpace) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    }
#endif
    if (const std::string why = testing_support::memoryLimitUnavailable();
        c.addressSpace && !why.empty()) {
        GTEST_SKIP() << why;
    }
#ifdef _WIN32
    if (const char* reason = notOnWindows(c)) {
        GTEST_SKIP() << reason;
    }
#endif
    const ScratchDir dir;
    const auto inputPath = pathFromUtf8(substituted(c.inputPath, dir));
    const FileDescriptor fifoWriter = prepareInput(c, inputPath);
    if (c.outputExists) {
        writeFile(dir / "out", previousOutput);
    }
    const Locked locked(c.outputLock, dir / "out");
    if (locked.ineffective()) {
        GTEST_SKIP() << "this user may write the output all the same (root)";
    }
#ifndef _WIN32
    if (c.outputIsFifo && mkfifo((dir / "fifo").c_str(), 0600) != 0) {
        FAIL() << "mkfifo failed";
    }
#endif

    const std::set<std::string> namesBefore = namesIn(dir.path());

    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(substituted(arg, dir));
    }
    const auto result = c.addressSpace
                            ? testing_support::runOrepackWithMemoryLimit(*c.addressSpace, args)
                            : testing_support::runOrepack(args);

    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, substituted(c.printed, dir));
    EXPECT_EQ(result.err, "");

    if (c.inputKind == InputKind::bytes && c.outputPath != c.inputPath) {
        EXPECT_EQ(readFile(inputPath), c.input) << "the input changed";
    }
    std::set<std::string> expectedNames = namesBefore;
    if (c.output && c.outputPath == "{out}") {
        expectedNames.insert("out");
    }
    EXPECT_EQ(namesIn(dir.path()), expectedNames)
        << "a name appeared or went away in the output's directory";

    const auto output = readFile(pathFromUtf8(substituted(c.outputPath, dir)));
    if (c.output) {
        EXPECT_EQ(output, c.output);
    } else if (c.outputExists) {
        EXPECT_EQ(output, toBytes(previousOutput)) << "the output was touched";
    } else {
        EXPECT_FALSE(output.has_value()) << "an output was created";
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Cli, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
