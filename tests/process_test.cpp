// The program as it is started in the wild: with standard descriptors
// closed, with nobody reading its messages, on a FIFO nobody writes to, and
// in a container whose memory is far smaller than the output.

#include "packer.h"
#include "run_program.h"
#include "test_data.h"
#ifndef _WIN32
#include "system_support.h"
#endif

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::textLike;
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

// Wherever the output goes: a new file, a device, or an existing file in a
// folder the user may not write in, whose bytes then wait in the temporary
// directory.
enum class LargeOutput {
    newFile,
    nullDevice,               // a null device of the test's own
    existingInReadOnlyFolder, // written by another user
};

std::string nameOf(LargeOutput target)
{
    switch (target) {
    case LargeOutput::newFile:
        return "NewFile";
    case LargeOutput::nullDevice:
        return "NullDevice";
    case LargeOutput::existingInReadOnlyFolder:
        return "ExistingFileInAReadOnlyFolder";
    }
    return "Unknown";
}

void PrintTo(LargeOutput target, std::ostream* os)
{
    *os << nameOf(target);
}

class UnpacksFarMoreThanItsMemoryLimit : public testing::TestWithParam<LargeOutput> {
protected:
    static constexpr std::uint64_t limit = 64ULL << 20U;

    // Made once for all the outputs, and let go after them: three times the
    // limit is slow to pack and large to hold.
    static const Bytes& data()
    {
        if (data_.empty()) {
            data_ = textLike(3 * limit);
        }
        return data_;
    }
    static const Bytes& packed()
    {
        if (packed_.empty()) {
            packer::Options fast;
            fast.level = 1;
            packed_ = packer::pack(data(), fast);
        }
        return packed_;
    }
    static void TearDownTestSuite()
    {
        data_ = {};
        packed_ = {};
    }

private:
    static inline Bytes data_;
    static inline Bytes packed_;
};

TEST_P(UnpacksFarMoreThanItsMemoryLimit, Into)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no memory cgroups (OutputOnWindows.LargeOutputIsNotHeldInMemory "
                    "bounds its memory instead)";
#else
#ifdef OREPACK_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
#endif
    const testing_support::MemoryCgroup cgroup(limit);
    if (!cgroup.made()) {
        GTEST_SKIP() << "cannot make a memory cgroup here (needs root and a memory controller)";
    }
    // Open to another user: the build may sit where that user cannot reach.
    const testing_support::OtherUsersScratch nobody;
    const ScratchDir& dir = nobody.dir();
    const LargeOutput target = GetParam();
    if (target == LargeOutput::existingInReadOnlyFolder && !nobody.unavailable().empty()) {
        GTEST_SKIP() << nobody.unavailable();
    }
    // For that user, a temporary directory and a locked folder holding a
    // file they may write.
    fs::create_directory(dir / "tmp");
    fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "existing", sample);
    fs::permissions(dir / "locked" / "existing", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::others_read |
                                                     fs::perms::others_write);
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::path output = dir / "out";
    if (target == LargeOutput::nullDevice) {
        output = dir / "null";
        if (mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            GTEST_SKIP() << "cannot make a device node (needs root)";
        }
    } else if (target == LargeOutput::existingInReadOnlyFolder) {
        output = dir / "locked" / "existing";
    }
    writeFile(dir / "in", packed());

    std::vector<std::string> command = {"env", "TMPDIR=" + (dir / "tmp").string()};
    const auto unpack =
        target == LargeOutput::existingInReadOnlyFolder
            ? nobody.orepack({"--decompress", (dir / "in").string(), output.string()})
            : unpackCommand(dir / "in", output);
    command.insert(command.end(), unpack.begin(), unpack.end());
    const RunResult result = testing_support::run(cgroup.inside(command));
    EXPECT_FALSE(result.signaled) << "killed by signal " << result.status - 128;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    if (target == LargeOutput::nullDevice) {
        EXPECT_TRUE(S_ISCHR(testing_support::statusOf(output).st_mode));
    } else {
        EXPECT_TRUE(readFile(output) == data()) << "the output differs from the data";
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "a staging file was left";
#endif
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnpacksFarMoreThanItsMemoryLimit,
                         testing::Values(LargeOutput::newFile, LargeOutput::nullDevice,
                                         LargeOutput::existingInReadOnlyFolder),
                         [](const auto& info) { return nameOf(info.param); });

} // namespace
