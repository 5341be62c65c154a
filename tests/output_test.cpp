// What the output path and its directory hold after a run: a new output
// appears whole or not at all, an existing one is rewritten in place, special
// files stay what they are, and a failed or killed run leaves the directory
// as it was.

#include "packer.h"
#include "run_program.h"
#include "system_support.h"
#include "test_data.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::listing;
using testing_support::Mount;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::slowToDecode;
using testing_support::statusOf;
using testing_support::toBytes;
using testing_support::writeFile;

const std::string stampLine = "Timestamp: 2020-09-13 12:26:40\n";
const std::string writeFailed = "Failed to write data to file!\n";
const Bytes sample = toBytes("bytes for the output path, bytes for the output path\n");
const Bytes previous = toBytes("previous output, longer than the new one will be, by far\n");

// Larger than the stream's buffer and than a small file system.
Bytes largeSample()
{
    Bytes data(256U << 10U);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    }
    return data;
}

Bytes withWrongCrc(Bytes file)
{
    file.at(file.size() - 10) ^= 1U;
    return file;
}

RunResult unpack(const fs::path& input, const std::string& output,
                 const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> command = prefix;
    command.insert(command.end(), {OREPACK_BINARY, "--decompress", input.string(), output});
    return testing_support::run(command);
}

// ---------------------------------------------------------------------------
// Where the output path exists before the run, in whatever form.

struct PathCase {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    std::string output; // relative to the scratch folder
    std::function<void(const fs::path& dir)> check;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<PathCase> pathCases()
{
    return {
        {"NewOutputHasTheModeFopenGives", [](const fs::path&) {}, "out",
         [](const fs::path& dir) {
             EXPECT_EQ(statusOf(dir / "out").st_mode & 07777U, 0640U) << "umask 027";
             EXPECT_EQ(statusOf(dir / "out").st_nlink, 1U);
         }},
        {"ExistingOutputKeepsItsInodeModeAndLinks",
         [](const fs::path& dir) {
             writeFile(dir / "out", previous);
             fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(dir / "out", dir / "second-link");
         },
         "out",
         [](const fs::path& dir) {
             EXPECT_EQ(statusOf(dir / "out").st_ino, statusOf(dir / "second-link").st_ino);
             EXPECT_EQ(statusOf(dir / "out").st_mode & 07777U, 0600U);
             EXPECT_EQ(readFile(dir / "second-link"), sample) << "the other link sees old bytes";
         }},
        {"SymbolicLinkIsFollowedToItsTarget",
         [](const fs::path& dir) {
             writeFile(dir / "target", previous);
             fs::create_symlink("target", dir / "out");
         },
         "out",
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "out"));
             EXPECT_EQ(readFile(dir / "target"), sample);
         }},
        {"DanglingSymbolicLinkCreatesItsTarget",
         [](const fs::path& dir) { fs::create_symlink("target", dir / "out"); }, "out",
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "out"));
             EXPECT_EQ(readFile(dir / "target"), sample);
         }},
        {"LinkIntoAnotherDirectory",
         [](const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             writeFile(dir / "elsewhere" / "target", previous);
             fs::create_symlink("elsewhere/target", dir / "out");
         },
         "out",
         [](const fs::path& dir) { EXPECT_EQ(readFile(dir / "elsewhere" / "target"), sample); }},
    };
}

class OutputPath : public testing::TestWithParam<PathCase> {};

TEST_P(OutputPath, GetsTheUnpackedBytesAsFopenWouldWriteThem)
{
    const PathCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    c.prepare(dir.path());

    const RunResult result = unpack(dir / "in", (dir / c.output).string(),
                                    {"sh", "-c", "umask 027 && exec \"$@\"", "-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_EQ(readFile(dir / c.output), sample);
    c.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputPath, testing::ValuesIn(pathCases()),
                         [](const auto& info) { return info.param.name; });

TEST(OutputPath, ZerosTakeNoDiskSpace)
{
    constexpr std::size_t mebibyte = 1U << 20U;
    Bytes data = largeSample();
    data.resize(data.size() + 16 * mebibyte, 0);
    const Bytes tail = largeSample();
    data.insert(data.end(), tail.begin(), tail.end());
    packer::Options options;
    options.level = 1;
    options.endMarker = true;
    Bytes whole = data;
    whole.resize(data.size() + 16 * mebibyte, 0); // after the end marker
    const ScratchDir dir;
    writeFile(dir / "in",
              packer::frame(packer::encode(data, options), 1600000000, packer::crc32(whole),
                            static_cast<std::uint32_t>(whole.size())));

    const RunResult result = unpack(dir / "in", (dir / "out").string());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(readFile(dir / "out") == whole) << "the output differs";
    constexpr std::uint64_t blockUnit = 512;
    EXPECT_LT(statusOf(dir / "out").st_blocks * blockUnit, 4 * mebibyte)
        << "the zeros were written out";
}

// ---------------------------------------------------------------------------
// Special files.

TEST(OutputPath, DevicesStayDevices)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    for (const auto& [device, status, printed] :
         {std::tuple{"/dev/null", 0, stampLine},
          std::tuple{"/dev/full", 12, stampLine + writeFailed}}) {
        const struct stat before = statusOf(device);
        const RunResult result = unpack(dir / "in", device);
        EXPECT_EQ(result.status, status) << device;
        EXPECT_EQ(result.out, printed) << device;
        const struct stat after = statusOf(device, false);
        EXPECT_TRUE(S_ISCHR(after.st_mode)) << device << " is no longer a device";
        EXPECT_EQ(after.st_rdev, before.st_rdev) << device;
        EXPECT_EQ(after.st_ino, before.st_ino) << device;
    }
}

// ---------------------------------------------------------------------------
// A user who may not write in the output's directory.

TEST(OutputPath, ReadOnlyDirectoryTakesTheOldWayForAnExistingOutput)
{
    const testing_support::OtherUsersScratch nobody;
    if (!nobody.unavailable().empty()) {
        GTEST_SKIP() << nobody.unavailable();
    }
    const ScratchDir& dir = nobody.dir();
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    writeFile(locked / "in", packer::pack(sample));
    writeFile(locked / "existing", previous);
    fs::permissions(locked / "existing", fs::perms::all & ~fs::perms::owner_exec &
                                             ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const auto unpackAsNobody = [&](const fs::path& output) {
        return testing_support::run(
            nobody.orepack({"--decompress", (locked / "in").string(), output.string()}));
    };

    const RunResult rewritten = unpackAsNobody(locked / "existing");
    EXPECT_EQ(rewritten.status, 0);
    EXPECT_EQ(rewritten.out, stampLine);
    EXPECT_EQ(readFile(locked / "existing"), sample);

    const auto before = listing(locked);
    const RunResult refused = unpackAsNobody(locked / "new");
    EXPECT_EQ(refused.status, 11);
    EXPECT_EQ(refused.out, stampLine + "Failed to open file at " + (locked / "new").string() +
                               ": Permission denied\n");
    EXPECT_EQ(listing(locked), before);
}

// ---------------------------------------------------------------------------
// A sticky folder anyone may write in, such as /tmp, where another user
// plants a link or a file for the output path: orepack follows and opens only
// what the kernel's protection would let a shell redirect follow and open.

struct PlantedCase {
    std::string name;
    std::string setting; // under /proc/sys/fs
    std::string value;
    bool planted; // a dangling link at the output path, else a file
    int status;   // 11: refused as a shell's redirection would be
};

void PrintTo(const PlantedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedInASharedFolder : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedInASharedFolder, IsTreatedAsTheKernelWould)
{
    const PlantedCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to set the kernel's protections and give files away";
    }
    const testing_support::KernelSetting setting("/proc/sys/fs/" + c.setting, c.value);
    if (!setting.set()) {
        GTEST_SKIP() << "cannot set fs." << c.setting;
    }
    const ScratchDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(dir / "elsewhere");
    writeFile(dir / "in", packer::pack(sample));
    if (c.planted) {
        fs::create_symlink(dir / "elsewhere" / "planted", shared / "out");
    } else {
        writeFile(shared / "out", previous);
    }
    ASSERT_EQ(lchown((shared / "out").c_str(), 65534, 65534), 0);

    const RunResult result = unpack(dir / "in", (shared / "out").string());
    EXPECT_EQ(result.status, c.status);
    const std::string denied =
        "Failed to open file at " + (shared / "out").string() + ": Permission denied\n";
    EXPECT_EQ(result.out, stampLine + (c.status == 11 ? denied : ""));
    const fs::path reached = c.planted ? dir / "elsewhere" / "planted" : shared / "out";
    if (c.status == 0) {
        EXPECT_EQ(readFile(reached), sample);
    } else if (c.planted) {
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "the link was followed";
    } else {
        EXPECT_EQ(readFile(reached), previous);
    }
    // Listed without following the link, which the kernel may refuse.
    const auto names = std::distance(fs::directory_iterator(shared), fs::directory_iterator());
    EXPECT_EQ(names, 1) << "something was left beside the output";
}

INSTANTIATE_TEST_SUITE_P(
    Protections, PlantedInASharedFolder,
    testing::Values(PlantedCase{"DanglingLinkProtected", "protected_symlinks", "1", true, 11},
                    PlantedCase{"DanglingLinkUnprotected", "protected_symlinks", "0", true, 0},
                    PlantedCase{"ExistingFileProtected", "protected_regular", "1", false, 11},
                    PlantedCase{"ExistingFileUnprotected", "protected_regular", "0", false, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A full file system, on a small tmpfs of the test's own.

TEST(OutputPath, FullFileSystemFailsAfterTheSameChecksAndLeavesNoNewFile)
{
    const ScratchDir dir;
    const Bytes large = largeSample();
    packer::Options fast;
    fast.level = 1;
    writeFile(dir / "in", packer::pack(large, fast));
    writeFile(dir / "bad-crc", withWrongCrc(packer::pack(large, fast)));
    const auto small = Mount::tmpfs(dir / "small", "128k");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    writeFile(dir / "small" / "existing", previous);
    const auto before = listing(dir / "small");

    const RunResult mismatch = unpack(dir / "bad-crc", (dir / "small" / "new").string());
    EXPECT_EQ(mismatch.status, 10);
    EXPECT_EQ(mismatch.out, stampLine + "Unmatching CRC!\n");

    const RunResult full = unpack(dir / "in", (dir / "small" / "new").string());
    EXPECT_EQ(full.status, 12);
    EXPECT_EQ(full.out, stampLine + writeFailed);
    EXPECT_EQ(listing(dir / "small"), before) << "a file was left under the new name";

    // The existing output is left as it was: the bytes cannot fit even once
    // it is truncated, and that is known before it is.
    const RunResult existing = unpack(dir / "in", (dir / "small" / "existing").string());
    EXPECT_EQ(existing.status, 12);
    EXPECT_EQ(existing.out, stampLine + writeFailed);
    EXPECT_EQ(readFile(dir / "small" / "existing"), previous);
    EXPECT_EQ(listing(dir / "small"), before);
}

// ---------------------------------------------------------------------------
// A run killed while it decodes.

// True once the process holds a file that has no name, in `dir`.
bool holdsAnUnnamedFileIn(pid_t pid, const fs::path& dir)
{
    const auto files = testing_support::filesOpenIn(pid, dir);
    return std::any_of(files.begin(), files.end(),
                       [](const std::string& file) { return file.ends_with("(deleted)"); });
}

TEST(OutputPath, KilledRunLeavesTheDirectoryAsItWas)
{
    const ScratchDir dir;
    packer::Options fast;
    fast.level = 0;
    writeFile(dir / "in", packer::pack(slowToDecode(8U << 20U), fast));
    fs::create_directory(dir / "outputs");
    writeFile(dir / "outputs" / "existing", previous);
    const auto before = listing(dir / "outputs");

    for (const std::string name : {"new", "existing"}) {
        const std::string output = (dir / "outputs" / name).string();
        const pid_t pid =
            testing_support::start({OREPACK_BINARY, "--decompress", (dir / "in").string(), output});

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool caught = false;
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            caught = holdsAnUnnamedFileIn(pid, dir / "outputs");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
        const int status = testing_support::waitFor(pid);
        EXPECT_TRUE(caught) << name << ": never saw the run's unnamed file";
        EXPECT_EQ(status, 128 + SIGKILL) << name << ": the run ended before it was killed";
        EXPECT_EQ(listing(dir / "outputs"), before) << name;
        EXPECT_EQ(readFile(dir / "outputs" / "existing"), previous) << name;
    }
}

} // namespace
