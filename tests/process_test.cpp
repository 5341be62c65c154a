// The program as it is started in the wild: with standard descriptors
// closed, with nobody reading its messages, on a FIFO nobody writes to, and
// in a container whose memory is far smaller than the output.

#include "packer.h"
#include "run_program.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::toBytes;
using testing_support::writeFile;

const std::string stampLine = "Timestamp: 2020-09-13 12:26:40\n";
const Bytes sample = toBytes("bytes unpacked whoever reads the messages, or nobody at all\n");

std::vector<std::string> unpackCommand(const fs::path& input, const fs::path& output)
{
    return {OREPACK_BINARY, "--decompress", input.string(), output.string()};
}

TEST(Process, ClosedStandardDescriptorTakesNoFileOfTheRun)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        fs::remove(dir / "out");
        const RunResult result = testing_support::run(unpackCommand(dir / "in", dir / "out"),
                                                      {.closedDescriptor = closed});
        EXPECT_FALSE(result.signaled) << "descriptor " << closed;
        EXPECT_EQ(result.status, 0) << "descriptor " << closed;
        EXPECT_EQ(readFile(dir / "out"), sample) << "descriptor " << closed;
        EXPECT_EQ(readFile(dir / "in"), packer::pack(sample)) << "descriptor " << closed;
    }
}

TEST(Process, ReaderThatWentAwayChangesNothing)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    writeFile(dir / "bad", packer::frame(packer::encode(sample), 1600000000, 1, sample.size()));

    const RunResult unpacked =
        testing_support::run(unpackCommand(dir / "in", dir / "out"), {.readerGone = true});
    EXPECT_FALSE(unpacked.signaled) << "killed by signal " << unpacked.status - 128;
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(readFile(dir / "out"), sample);

    const RunResult mismatch =
        testing_support::run(unpackCommand(dir / "bad", dir / "other"), {.readerGone = true});
    EXPECT_FALSE(mismatch.signaled);
    EXPECT_EQ(mismatch.status, 10);
    EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(Process, FifoWithNoWriterEndsLikeAnyPipe)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no named pipes in its file systems (FIFOs)";
#else
    const ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    writeFile(dir / "packed", packer::pack(sample));
    const auto underTimeout = [](const std::vector<std::string>& unpack) {
        std::vector<std::string> command = {"timeout", "-s", "KILL", "20"};
        command.insert(command.end(), unpack.begin(), unpack.end());
        return testing_support::run(command);
    };
    // Status 2 and no message is also what a shell says when it cannot
    // even read the program: the same command line unpacks a packed file.
    const RunResult started = underTimeout(unpackCommand(dir / "packed", dir / "unpacked"));
    ASSERT_EQ(started.status, 0) << "the program did not run: " << started.err;
    ASSERT_EQ(started.out, stampLine);
    ASSERT_EQ(readFile(dir / "unpacked"), sample);

    const RunResult result = underTimeout(unpackCommand(dir / "in", dir / "out"));
    EXPECT_EQ(result.status, 2) << "137 means the open waited for a writer";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
#endif
}

#ifndef _WIN32

// ---------------------------------------------------------------------------
// A memory cgroup of the test's own (v1 or v2), removed afterwards.

class MemoryCgroup {
public:
    explicit MemoryCgroup(std::uint64_t limit)
    {
        const std::string name = "orepack-test-" + std::to_string(getpid());
        if (fs::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
            path_ = fs::path("/sys/fs/cgroup/memory") / name;
            limitFile_ = "memory.limit_in_bytes";
        } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            path_ = fs::path("/sys/fs/cgroup") / name;
            limitFile_ = "memory.max";
        } else {
            return;
        }
        std::error_code error;
        if (!fs::create_directory(path_, error)) {
            path_.clear();
            return;
        }
        std::ofstream(path_ / limitFile_) << limit;
        if (!fs::exists(path_ / limitFile_)) {
            remove();
        }
    }
    ~MemoryCgroup()
    {
        remove();
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    MemoryCgroup(MemoryCgroup&&) = delete;
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;

    [[nodiscard]] bool made() const
    {
        return !path_.empty();
    }

    // A shell that moves itself into the group, then becomes the command.
    [[nodiscard]] std::vector<std::string> inside(const std::vector<std::string>& command) const
    {
        std::vector<std::string> wrapped = {"sh", "-c", R"(echo $$ > "$0" && exec "$@")",
                                            (path_ / "cgroup.procs").string()};
        wrapped.insert(wrapped.end(), command.begin(), command.end());
        return wrapped;
    }

private:
    void remove()
    {
        if (!path_.empty()) {
            rmdir(path_.c_str());
            path_.clear();
        }
    }

    fs::path path_;
    std::string limitFile_;
};

// Well over the limit, compressible, and with no run of zeros the program
// could leave out.
Bytes largerThanTheLimit(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>('a' + (i * 2654435761U >> 20U) % 23U);
    }
    return data;
}

#endif

TEST(Process, UnpacksFarMoreThanItsMemoryLimit)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no memory cgroups, and holds the output in memory";
#else
#ifdef OREPACK_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
#endif
    constexpr std::uint64_t limit = 64ULL << 20U;
    const MemoryCgroup cgroup(limit);
    if (!cgroup.made()) {
        GTEST_SKIP() << "cannot make a memory cgroup here (needs root and a memory controller)";
    }
    const ScratchDir dir;
    const Bytes data = largerThanTheLimit(3 * limit);
    packer::Options fast;
    fast.level = 1;
    writeFile(dir / "in", packer::pack(data, fast));

    const RunResult result =
        testing_support::run(cgroup.inside(unpackCommand(dir / "in", dir / "out")));
    EXPECT_FALSE(result.signaled) << "killed by signal " << result.status - 128;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(dir / "out") == data) << "the output differs from the data";
#endif
}

} // namespace
