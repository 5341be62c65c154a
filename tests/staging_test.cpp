// Where the unpacked bytes wait until they are verified, on the file systems
// users unpack onto: small ones, nearly full ones, FUSE ones without unnamed
// files, inside a memory cgroup, and runs ended by a signal part way.

#include "Output.h"
#include "Staging.h"
#include "Worker.h"
#include "packer.h"
#include "platform/FileSystem.h"
#include "platform/Signals.h"
#include "run_program.h"
#include "system_support.h"
#include "test_data.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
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
using testing_support::textLike;
using testing_support::toBytes;
using testing_support::writeFile;

const std::string stampLine = "Timestamp: 2020-09-13 12:26:40\n";
const std::string writeFailed = "Failed to write data to file!\n";
const Bytes previous = toBytes("previous output\n");
const Bytes sample = toBytes("the new output's bytes\n");
constexpr std::size_t mebibyte = 1U << 20U;
constexpr std::uint64_t blockUnit = 512; // of st_blocks

Bytes packedFast(const Bytes& data)
{
    packer::Options fast;
    fast.level = 1;
    return packer::pack(data, fast);
}

std::uint64_t freeSpace(const fs::path& path)
{
    struct statvfs space {};
    if (statvfs(path.c_str(), &space) != 0) {
        throw std::runtime_error("cannot statvfs " + path.string());
    }
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

// orepack unpacking `input` into `output`, its temporary directory `temporary`.
std::vector<std::string> unpacking(const fs::path& input, const fs::path& output,
                                   const fs::path& temporary)
{
    return {"env",          "TMPDIR=" + temporary.string(),
            OREPACK_BINARY, "--decompress",
            input.string(), output.string()};
}

// Runs orepack with the temporary directory in the test's own folder.
RunResult unpack(const fs::path& input, const fs::path& output, const fs::path& temporary,
                 const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> command = prefix;
    const auto unpackIt = unpacking(input, output, temporary);
    command.insert(command.end(), unpackIt.begin(), unpackIt.end());
    return testing_support::run(command);
}

// `command` under strace with `options`, following every thread, its log in
// `log`.
std::vector<std::string> underStrace(const std::vector<std::string>& options, const fs::path& log,
                                     const std::vector<std::string>& command)
{
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", log.string()};
    traced.insert(traced.end(), options.begin(), options.end());
#ifdef OREPACK_SANITIZE
    // LeakSanitizer cannot work under a tracer; the other checks still run.
    traced.insert(traced.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    traced.insert(traced.end(), command.begin(), command.end());
    return traced;
}

// ---------------------------------------------------------------------------
// Room on the output's file system.

// Rewriting an existing output in place, the packed file itself among
// them, needs no more room than the new bytes beyond what truncating the old
// file frees: here there is room for the staging file and a little more, not
// for two copies of the output. A second name keeps each from being
// replaced instead.
TEST(Room, RewriteInPlaceNeedsRoomForOneOutputOnly)
{
    const Bytes data = textLike(8 * mebibyte);
    const Bytes packed = packedFast(data);
    for (const bool intoThePackedFile : {true, false}) {
        const ScratchDir dir;
        const auto small = Mount::tmpfs(dir / "fs", "24m");
        if (!small.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        }
        writeFile(dir / "fs" / "a.packed", packed);
        writeFile(dir / "fs" / "old", Bytes(mebibyte, 'x'));
        const std::uint64_t room = data.size() + 3 * mebibyte;
        writeFile(dir / "fs" / "other", Bytes(freeSpace(dir / "fs") - room, 'o'));
        const fs::path output = dir / "fs" / (intoThePackedFile ? "a.packed" : "old");
        fs::create_hard_link(output, dir / "fs" / "second-name");

        const RunResult result = unpack(dir / "fs" / "a.packed", output, dir.path());
        EXPECT_EQ(result.status, 0) << "into the packed file: " << intoThePackedFile;
        EXPECT_EQ(result.out, stampLine);
        EXPECT_TRUE(readFile(output) == data) << "into the packed file: " << intoThePackedFile;
    }
}

// An existing output, the packed file itself among them, survives a rewrite
// that cannot fit on the file systems users unpack to: exFAT (every stick),
// which keeps no holes, so zeros take room too; and xfs and btrfs, where a
// reflink copy or a snapshot shares the old blocks, so truncating frees
// nothing. A 12 leaves the old bytes exactly as they were; where the new
// bytes fit once the old are gone, they arrive exact.
struct CrampedRewrite {
    std::string name;
    std::string type; // of the file system
    std::string imageSize;
    Bytes (*data)();      // the new output
    std::size_t existing; // the old output's size, when not the packed file
    bool shared;          // the old blocks are shared: a reflink copy or a snapshot
    std::uint64_t spare;  // free space left beside the old output; 0: as it comes
    int status;
};

void PrintTo(const CrampedRewrite& c, std::ostream* os)
{
    *os << c.name;
}

Bytes mostlyZeros(std::size_t size)
{
    Bytes data = textLike(mebibyte);
    data.resize(size);
    return data;
}

std::vector<CrampedRewrite> crampedRewrites()
{
    constexpr auto random = [] { return slowToDecode(8 * mebibyte); };
    return {
        {"ExfatZerosBeyondTheRoom", "exfat", "48M", [] { return mostlyZeros(60 * mebibyte); },
         20000000, false, 0, 12},
        {"ExfatFitsOnceTheOldBytesAreGone", "exfat", "48M",
         [] { return mostlyZeros(40 * mebibyte); }, mebibyte, false, 0, 0},
        {"XfsReflinkCopy", "xfs", "320M", random, 12 * mebibyte, true, 4 * mebibyte, 12},
        {"XfsFileOfItsOwn", "xfs", "320M", random, 12 * mebibyte, false, 4 * mebibyte, 0},
        {"BtrfsUnderAReadOnlySnapshot", "btrfs", "256M", random, 12 * mebibyte, true, 4 * mebibyte,
         12},
    };
}

// Each file system with the old output beside the packed file, then the
// packed file itself as the output.
class RewriteThatCannotFit : public testing::TestWithParam<std::tuple<CrampedRewrite, bool>> {};

TEST_P(RewriteThatCannotFit, ExistingOutputSurvives)
{
    const auto& [c, intoThePackedFile] = GetParam();
    const ScratchDir dir;
    const auto mount = Mount::image(c.type, dir / "image", dir / "fs", c.imageSize);
    if (!mount.mounted()) {
        GTEST_SKIP() << "cannot make and mount " << c.type
                     << " on a loop device here (needs root, loop devices, mkfs, FUSE)";
    }
    const Bytes data = c.data();
    const Bytes packed = packedFast(data);
    fs::path place = dir / "fs";
    if (c.type == "btrfs") {
        place /= "volume";
        ASSERT_EQ(testing_support::run({"btrfs", "-q", "subvolume", "create", place}).status, 0);
    }
    const fs::path output = place / (intoThePackedFile ? "a.packed" : "old");
    const Bytes old = intoThePackedFile ? packed : slowToDecode(c.existing);
    if (c.shared && c.type == "xfs") {
        writeFile(place / "original", old);
        ASSERT_EQ(
            testing_support::run({"cp", "--reflink=always", place / "original", output}).status, 0);
    } else {
        writeFile(output, old);
    }
    if (c.shared && c.type == "btrfs") {
        ASSERT_EQ(testing_support::run({"btrfs", "-q", "subvolume", "snapshot", "-r", place,
                                        dir / "fs" / "snapshot"})
                      .status,
                  0);
    }
    testing_support::run({"sync", "-f", output});
    if (c.spare > 0 && freeSpace(dir / "fs") > c.spare) {
        const auto filler = std::to_string(freeSpace(dir / "fs") - c.spare);
        testing_support::run({"fallocate", "-l", filler, dir / "fs" / "filler"});
        testing_support::run({"sync", "-f", output});
    }
    const fs::path input = intoThePackedFile ? output : dir / "in";
    if (!intoThePackedFile) {
        writeFile(input, packed);
    }

    const RunResult result = unpack(input, output, dir.path());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, stampLine + (c.status == 12 ? writeFailed : ""));
    EXPECT_TRUE(readFile(output) == (c.status == 0 ? data : old))
        << "the output is neither the old bytes nor the new";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RewriteThatCannotFit,
                         testing::Combine(testing::ValuesIn(crampedRewrites()), testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "IntoThePackedFile" : "");
                         });

// Other ways a rewrite could have started without room, each of which must
// leave the old bytes as they were: root in a user namespace (a rootless
// container), to whom the kernel gives no blocks of the superuser's reserve;
// the last resort of memory, when no staging file can be had anywhere; and a
// limit on the size of files (ulimit -f), for a new output too.
struct KeptWhole {
    fs::path output;
    Bytes old; // empty: no output before the run
    Bytes data;
    std::vector<std::string> command;
};

class OutputKeptWhole : public testing::TestWithParam<std::string> {};

// A scratch folder user 65534 may enter, with a file system of its own in it.
struct NobodysFileSystem {
    testing_support::OtherUsersScratch nobody;
    std::optional<Mount> mount;
    [[nodiscard]] fs::path place() const
    {
        return nobody.dir() / "fs";
    }
    // The program copied where that user reaches it by any command: in a
    // build under a folder only root may enter, setpriv's own exec reaches
    // it, but not a command it starts (unshare, env).
    [[nodiscard]] std::string program() const
    {
        const fs::path copy = nobody.dir() / "orepack-copy";
        fs::copy_file(OREPACK_BINARY, copy, fs::copy_options::overwrite_existing);
        return copy.string();
    }
};

bool userNamespacesWork()
{
    std::vector<std::string> command = testing_support::asNobody();
    command.insert(command.end(), {"unshare", "--user", "--map-root-user", "true"});
    return testing_support::run(command).status == 0;
}

// Leaves `spare` bytes free for users beside what `place` holds.
void fill(const fs::path& place, std::uint64_t spare)
{
    if (freeSpace(place) > spare) {
        testing_support::run(
            {"fallocate", "-l", std::to_string(freeSpace(place) - spare), place / "filler"});
    }
    testing_support::run({"sync", "-f", place});
}

TEST_P(OutputKeptWhole, ByAWayThatCannotFinish)
{
    const ScratchDir scratch;
    NobodysFileSystem nobodys;
    KeptWhole c;
    const std::string& name = GetParam();
    constexpr std::uintmax_t nobody = 65534;
#ifdef OREPACK_EMULATED
    if (name == "UserNamespaceOnAnExt4WithAReserve" || name == "MemoryWithNoStagingPlace") {
        GTEST_SKIP() << "the emulator's wrapper names the build, which user 65534 may not reach";
    }
#endif
    if (name == "UserNamespaceOnAnExt4WithAReserve") {
        // 32 MB, a fifth kept back: 1 MiB free for users, about 7 more for
        // the superuser; the old 8 MiB would not make room for 12 MiB.
        if (!nobodys.nobody.unavailable().empty() || !userNamespacesWork()) {
            GTEST_SKIP() << "needs root, user 65534 and user namespaces";
        }
        nobodys.mount.emplace(
            Mount::image("ext4", nobodys.nobody.dir() / "image", nobodys.place(), "32M"));
        if (!nobodys.mount->mounted()) {
            GTEST_SKIP() << "cannot make and mount ext4 on a loop device here";
        }
        c.output = nobodys.place() / "old";
        c.old = slowToDecode(8 * mebibyte);
        writeFile(c.output, c.old);
        ASSERT_EQ(chown(nobodys.place().c_str(), nobody, nobody), 0)
            << "cannot give " << nobodys.place() << " to user 65534";
        ASSERT_EQ(chown(c.output.c_str(), nobody, nobody), 0)
            << "cannot give " << c.output << " to user 65534";
        fill(nobodys.place(), mebibyte);
        c.data = slowToDecode(12 * mebibyte);
        writeFile(nobodys.nobody.dir() / "in", packedFast(c.data));
        c.command = testing_support::asNobody();
        c.command.insert(c.command.end(),
                         {"unshare", "--user", "--map-root-user", nobodys.program(), "--decompress",
                          (nobodys.nobody.dir() / "in").string(), c.output.string()});
    } else if (name == "MemoryWithNoStagingPlace") {
        // A file the user may write in a folder the user may not, the
        // temporary folders read-only: the bytes wait in memory. 4 MiB free
        // and the old 10 MiB make no room for 15 MiB.
        if (!nobodys.nobody.unavailable().empty() ||
            testing_support::run({"unshare", "--mount", "true"}).status != 0) {
            GTEST_SKIP() << "needs root, user 65534 and a mount namespace";
        }
        nobodys.mount.emplace(Mount::tmpfs(nobodys.place(), "14m"));
        if (!nobodys.mount->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        c.output = nobodys.place() / "old";
        c.old = textLike(10 * mebibyte);
        writeFile(c.output, c.old);
        ASSERT_EQ(chown(c.output.c_str(), nobody, nobody), 0)
            << "cannot give " << c.output << " to user 65534";
        c.data = slowToDecode(15 * mebibyte);
        writeFile(nobodys.nobody.dir() / "in", packedFast(c.data));
        // /tmp and /var/tmp become read-only; mounts beneath them, this
        // test's tmpfs among them, stay as they are.
        c.command = {
            "unshare",
            "--mount",
            "sh",
            "-c",
            R"(for d in /tmp /var/tmp; do mount --rbind $d $d && mount -o remount,bind,ro $d || exit 99; done && exec "$@")",
            "sh"};
        const auto asNobody = testing_support::asNobody();
        c.command.insert(c.command.end(), asNobody.begin(), asNobody.end());
        c.command.insert(c.command.end(),
                         {"env", "TMPDIR=" + nobodys.place().string(), nobodys.program(),
                          "--decompress", (nobodys.nobody.dir() / "in").string(),
                          c.output.string()});
    } else {
        // 1 MiB at most per file; a new output of 4 MiB, or an old one of
        // 512 KiB to be rewritten with it.
        c.output = scratch / "out";
        if (name == "FileSizeLimitOnAnExistingOutput") {
            c.old = textLike(mebibyte / 2);
            writeFile(c.output, c.old);
        }
        c.data = textLike(4 * mebibyte);
        writeFile(scratch / "in", packedFast(c.data));
        c.command = {"sh", "-c", R"(ulimit -f 1024 && exec "$@")", "sh"};
        const auto run = unpacking(scratch / "in", c.output, scratch.path());
        c.command.insert(c.command.end(), run.begin(), run.end());
    }
    const auto before = listing(c.output.parent_path());

    const RunResult result = testing_support::run(c.command);
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.out, stampLine + writeFailed);
    EXPECT_EQ(listing(c.output.parent_path()), before) << "a file was made or left";
    if (c.old.empty()) {
        EXPECT_FALSE(fs::exists(c.output));
    } else {
        EXPECT_TRUE(readFile(c.output) == c.old) << "the old bytes were not kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputKeptWhole,
                         testing::Values("UserNamespaceOnAnExt4WithAReserve",
                                         "MemoryWithNoStagingPlace", "FileSizeLimitOnANewOutput",
                                         "FileSizeLimitOnAnExistingOutput"),
                         [](const auto& info) { return info.param; });

// A signal that ends runs (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and
// their kin) while an existing output is being rewritten waits until it is
// whole again; the run then ends by the signal. The copy
// is slowed down under strace so that the signal lands in the middle of it.
TEST(Room, SignalDuringARewriteWaitsForTheOutputToBeWhole)
{
#ifdef OREPACK_EMULATED
    GTEST_SKIP() << "strace would slow the emulator's calls, not the program's";
#endif
    if (testing_support::run({"strace", "-V"}).status != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const ScratchDir dir;
    const Bytes data = slowToDecode(6 * mebibyte);
    writeFile(dir / "in", packedFast(data));
    const Bytes old = textLike(4 * mebibyte);
    // A second name keeps the output from being replaced: it is rewritten
    // in place.
    const fs::path output = dir / "out";
    writeFile(output, old);
    fs::create_hard_link(output, dir / "second-name");
    for (const auto& [signal, name] :
         {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"},
          std::pair{SIGQUIT, "SIGQUIT"}, std::pair{SIGUSR1, "SIGUSR1"}}) {
        writeFile(output, old);
        const auto before = fs::last_write_time(output);
        const pid_t tracer = testing_support::start(
            underStrace({"-e", "trace=copy_file_range,pwrite64", "-e",
                         "inject=copy_file_range,pwrite64:delay_enter=150000"},
                        dir / "strace.log", unpacking(dir / "in", output, dir.path())));
        // The program is the tracer's child; the rewrite has begun once the
        // output has changed.
        const fs::path children =
            "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
        pid_t program = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream(testing_support::readText(children)) >> program;
            std::error_code error;
            if (program > 0 && fs::last_write_time(output, error) != before) {
                kill(program, signal);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int status = testing_support::waitFor(tracer);
        ASSERT_GT(program, 0) << "the program never started";
        EXPECT_EQ(status, 128 + signal) << name;
        EXPECT_TRUE(readFile(output) == data)
            << name << ": the output was left neither old nor new";
    }
}

// A new output whose name is as long as names go, in characters of three
// bytes, on exFAT, which refuses a name cut inside a character: its staging
// file still gets a hidden name, and the output appears only whole, never
// written piece by piece under its own name.
TEST(Room, LongestUtf8NameOnExfatAppearsOnlyWhole)
{
#ifdef OREPACK_EMULATED
    GTEST_SKIP() << "strace would trace the emulator's calls, not the program's";
#endif
    const ScratchDir dir;
    const auto stick = Mount::image("exfat", dir / "image", dir / "fs", "48M");
    if (!stick.mounted() || testing_support::run({"strace", "-V"}).status != 0) {
        GTEST_SKIP() << "needs strace, and exFAT through FUSE on a loop device (root)";
    }
    std::string name;
    for (int i = 0; i < 85; ++i) {
        name += "\u65e5"; // 3 bytes in UTF-8: 255 in all
    }
    const fs::path output = dir / "fs" / testing_support::pathFromUtf8(name);
    const Bytes data = textLike(4 * mebibyte);
    writeFile(dir / "in", packedFast(data));
    const RunResult result = testing_support::run(
        underStrace({"-e", "trace=open,openat,creat,truncate"}, dir / "strace.log",
                    unpacking(dir / "in", output, dir.path())));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(readFile(output) == data);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "fs"), fs::directory_iterator()), 1)
        << "something was left beside the output";
    // strace shows bytes above 0x7F in octal: the output's own name starts
    // right after the folder, a hidden one with a dot.
    const std::string ownName = (dir / "fs").string() + R"(/\346\227\245)";
    std::istringstream calls(testing_support::readText(dir / "strace.log"));
    for (std::string call; std::getline(calls, call);) {
        EXPECT_EQ(call.find(ownName), std::string::npos)
            << "the output was opened under its own name: " << call;
    }
}

// A dangling link's target is a new output like any other: whole or absent.
TEST(Room, DanglingLinkTargetAppearsWholeOrNotAtAll)
{
    const ScratchDir dir;
    const auto small = Mount::tmpfs(dir / "small", "128k");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    writeFile(dir / "in", packedFast(textLike(256U << 10U)));
    fs::create_symlink(dir / "small" / "target", dir / "out");

    const RunResult result = unpack(dir / "in", dir / "out", dir.path());
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.out, stampLine + writeFailed);
    EXPECT_TRUE(fs::is_symlink(dir / "out"));
    EXPECT_TRUE(listing(dir / "small").empty()) << "a partial target was left";
}

// Mostly zeros, far larger than the file system and than the memory the run
// may have: zeros are holes, in a new output and in a rewritten one alike,
// and a failed reservation is no reason to hold the output in memory.
TEST(Room, SparseOutputLargerThanTheFreeSpaceFitsAndKeepsItsHoles)
{
#ifdef OREPACK_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit the address-space limit";
#endif
    if (const std::string why = testing_support::memoryLimitUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Larger than the address space the run is given, so memory cannot hold
    // it, and no larger: packing its zeros is most of the test's time.
    constexpr std::uint64_t addressSpace = 96 * mebibyte;
    constexpr std::size_t size = 128 * mebibyte;
    Bytes data(size, 0);
    const Bytes stretch = slowToDecode(mebibyte);
    for (const std::size_t at : {std::size_t{0}, 64 * mebibyte, size - mebibyte}) {
        std::copy(stretch.begin(), stretch.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const ScratchDir dir;
    writeFile(dir / "in", packedFast(data));
    const auto small = Mount::tmpfs(dir / "fs", "16m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    writeFile(dir / "fs" / "existing", previous);
    for (const std::string name : {"new", "existing"}) {
        std::vector<std::string> command = {"env", "TMPDIR=" + dir.path().string()};
        const auto limit = testing_support::addressSpaceLimit(addressSpace);
        command.insert(command.end(), limit.begin(), limit.end());
        command.insert(command.end(), {OREPACK_BINARY, "--decompress", (dir / "in").string(),
                                       (dir / "fs" / name).string()});
        const RunResult result = testing_support::run(command);
        EXPECT_EQ(result.status, 0) << name;
        EXPECT_EQ(result.out, stampLine) << name;
        EXPECT_TRUE(readFile(dir / "fs" / name) == data) << name;
        EXPECT_LT(statusOf(dir / "fs" / name).st_blocks * blockUnit, 8 * mebibyte)
            << name << ": the zeros were written out";
        fs::remove(dir / "fs" / name); // room for the next
    }
}

// ---------------------------------------------------------------------------
// A stream with a small dictionary still reaches the output in chunks of
// 1 MiB, not of half the dictionary.

// Calls of `syscalls` made by a run, as strace -c counts them; none when
// strace is missing.
std::optional<long> countCalls(const std::vector<std::string>& command, const std::string& syscalls,
                               const fs::path& log)
{
    const auto traced = underStrace({"-c", "-e", "trace=" + syscalls}, log, command);
    if (testing_support::run(traced).status != 0) {
        return std::nullopt;
    }
    // Each row: % time, seconds, usecs/call, calls, [errors,] syscall.
    long total = 0;
    std::istringstream rows(testing_support::readText(log));
    for (std::string row; std::getline(rows, row);) {
        std::istringstream fields(row);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (words.size() >= 5 && syscalls.find(words.back()) != std::string::npos &&
            words.back() != "total") {
            total += std::stol(words[3]);
        }
    }
    return total;
}

TEST(Stretches, SmallDictionaryWritesAtMostTwicePerMebibyte)
{
#ifdef OREPACK_EMULATED
    GTEST_SKIP() << "strace would count the emulator's calls, not the program's";
#endif
    if (testing_support::run({"strace", "-V"}).status != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    constexpr std::size_t size = 16 * mebibyte;
    packer::Options tiny;
    tiny.level = 1;
    tiny.dictionarySize = 4096;
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(textLike(size), tiny));
    const auto calls =
        countCalls({OREPACK_BINARY, "--decompress", (dir / "in").string(), (dir / "out").string()},
                   "write,pwrite64", dir / "strace.log");
    ASSERT_TRUE(calls.has_value()) << "the traced run failed";
    EXPECT_LE(*calls, static_cast<long>(2 * size / mebibyte)) << "write calls for 16 MiB";
    EXPECT_TRUE(readFile(dir / "out") == textLike(size));
}

// ---------------------------------------------------------------------------
// Status 0 means on disk: the output's bytes are synced before it takes its
// name, and the name before the run ends. A sync is where a disk reports
// what it could not write (a failing stick, a full thin volume, a share
// over its quota): such a run ends with 12 and publishes nothing. A sync
// that the file system does not support is no error. The failures are
// injected by strace into the program's own calls, counted thread by
// thread: a large output's bytes are also synced on a thread of their own
// while they still come, and its first sync fails with the main thread's.

struct SyncCase {
    enum class Existing { none, lone, linked };
    // What the output's folder holds after a run that ended with 12.
    enum class Left { asBefore, newBytes, unchecked };
    std::string name;
    Existing existing;  // the output before the run: none, a lone file, a file with a second name
    std::string inject; // strace's injection: the calls, then what they do
    int status;
    Left left = Left::asBefore;
    // The output's folder may be written and searched but not read (mode
    // 0333), and the program may not pass over that: it cannot be opened to
    // be synced.
    bool unreadableFolder = false;
    std::size_t size = 3 * mebibyte;
};

void PrintTo(const SyncCase& c, std::ostream* os)
{
    *os << c.name;
}

class Sync : public testing::TestWithParam<SyncCase> {};

TEST_P(Sync, FailureIsAWriteError)
{
#ifdef OREPACK_EMULATED
    GTEST_SKIP() << "strace would inject into the emulator's calls, not the program's";
#endif
    if (testing_support::run({"strace", "-V"}).status != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const SyncCase& c = GetParam();
    const ScratchDir dir;
    const Bytes data = textLike(c.size);
    writeFile(dir / "in", packedFast(data));
    fs::create_directory(dir / "outputs");
    const fs::path output = dir / "outputs" / "out";
    if (c.existing != SyncCase::Existing::none) {
        writeFile(output, previous);
    }
    if (c.existing == SyncCase::Existing::linked) {
        fs::create_hard_link(output, dir / "second-name");
    }
    std::vector<std::string> command = unpacking(dir / "in", output, dir.path());
    if (c.unreadableFolder) {
        if (geteuid() != 0 || testing_support::run({"setpriv", "--version"}).status != 0) {
            GTEST_SKIP() << "needs root and setpriv to drop the right to read any folder";
        }
        fs::permissions(dir / "outputs", static_cast<fs::perms>(0333));
        command.insert(command.begin(),
                       {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    const auto before = listing(dir / "outputs");
    const RunResult result = testing_support::run(
        underStrace({"-e", "trace=fsync,fdatasync,syncfs", "-e", "inject=" + c.inject},
                    dir / "strace.log", command));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, stampLine + (c.status == 12 ? writeFailed : ""));
    if (c.status == 0 || c.left == SyncCase::Left::newBytes) {
        EXPECT_TRUE(readFile(output) == data);
    }
    if (c.status == 12 && c.left == SyncCase::Left::asBefore) {
        EXPECT_EQ(listing(dir / "outputs"), before) << "a file was published, changed or left";
    }
    if (c.left == SyncCase::Left::newBytes) {
        EXPECT_EQ(listing(dir / "outputs").size(), before.size()) << "a file was left behind";
    }
}

using Existing = SyncCase::Existing;
using Left = SyncCase::Left;

INSTANTIATE_TEST_SUITE_P(
    Disks, Sync,
    testing::Values(
        // The staging file's bytes, before the name: nothing appears.
        SyncCase{"NewOutputBytesFail", Existing::none, "fdatasync:error=EIO:when=1", 12},
        SyncCase{"NewOutputOnAFullThinVolume", Existing::none, "fdatasync:error=ENOSPC:when=1", 12},
        SyncCase{"NewOutputOverQuota", Existing::none, "fdatasync:error=EDQUOT:when=1", 12},
        // The folder, after the name: the name is taken away again.
        SyncCase{"NewOutputNameFails", Existing::none, "fdatasync:error=EIO:when=2", 12},
        // The file that is to replace a lone output, bytes and attributes:
        // the output stays as it was.
        SyncCase{"ReplacingFileFails", Existing::lone, "fsync:error=EIO:when=1", 12},
        // The folder, once it has replaced it: there is no going back.
        SyncCase{"ReplacedNameFails", Existing::lone, "fdatasync:error=EIO:when=1", 12,
                 Left::newBytes},
        // The output rewritten in place, after the copy.
        SyncCase{"RewrittenOutputFails", Existing::linked, "fdatasync:error=EIO:when=1", 12,
                 Left::unchecked},
        // A folder that cannot be opened: its new name is synced through
        // the file (ext4, xfs, btrfs) or the whole file system.
        SyncCase{"NameInAnUnreadableFolderFails", Existing::none, "fsync,syncfs:error=EIO", 12,
                 Left::asBefore, true},
        SyncCase{"ReplacedNameInAnUnreadableFolderFails", Existing::lone,
                 "fsync,syncfs:error=EIO:when=2", 12, Left::newBytes, true},
        // Not supported: the run goes on as without a sync.
        SyncCase{"NewOutputUnsupported", Existing::none, "fsync,fdatasync:error=EINVAL", 0},
        SyncCase{"ReplacedOutputUnsupported", Existing::lone, "fsync,fdatasync:error=EINVAL", 0},
        SyncCase{"RewrittenOutputUnsupported", Existing::linked, "fsync,fdatasync:error=EINVAL", 0},
        // A large output's bytes, synced while they still come. The disk
        // reports a failure once: it stops the replacement all the same.
        SyncCase{"LargeNewOutputBytesFail", Existing::none, "fdatasync:error=EIO:when=1", 12,
                 Left::asBefore, false, 12 * mebibyte},
        SyncCase{"LargeReplacingFileFailsEarly", Existing::lone, "fdatasync:error=EIO:when=1", 12,
                 Left::asBefore, false, 12 * mebibyte},
        SyncCase{"LargeOutputUnsupported", Existing::none, "fsync,fdatasync:error=EINVAL", 0,
                 Left::asBefore, false, 12 * mebibyte}),
    [](const auto& info) { return info.param.name; });

// Syncing while the bytes still come pays as long as the disk keeps pace with
// them (a virtual disk flushing its cache, whose syncs take as long as the
// bytes they hold), and stops where it does not (a journal commit on a disk
// that takes 100 writes a second), for it would take the writes the bytes
// need. `bytesTook` runs from the start of the sync before.
TEST(EarlySyncs, GoOnWhileTheDiskKeepsPaceWithTheBytes)
{
    using std::chrono::milliseconds;
    struct Case {
        milliseconds took;
        milliseconds bytesTook;
        bool goOn;
    };
    for (const Case& c : {
             Case{milliseconds(4), milliseconds(20), true},   // 4 MiB of text, a fast disk
             Case{milliseconds(4), milliseconds(96), true},   // 4 MiB of random bytes
             Case{milliseconds(10), milliseconds(14), true},  // syncs back to back, keeping pace
             Case{milliseconds(14), milliseconds(14), true},  // just keeping pace
             Case{milliseconds(15), milliseconds(14), false}, // falling behind
             Case{milliseconds(39), milliseconds(21), false}, // a journal commit, slow disk
         }) {
        EXPECT_EQ(keepSyncingEarly(c.took, c.bytesTook), c.goOn)
            << c.took.count() << " ms for bytes that took " << c.bytesTook.count() << " ms";
    }
}

// ---------------------------------------------------------------------------
// A hidden staging name is removed by a signal that ends the run, through
// handlers put in place only while the name exists. Once it is gone, by
// whichever way, the handlers that were there before are back: a caller
// that runs the program's main() in its own process (a fuzzing harness with
// its SIGALRM timer) still gets its signals.

void callersHandler(int /*signal*/) {}

TEST(HiddenName, BorrowsTheSignalsOnlyWhileItExists)
{
    const ScratchDir dir;
    struct sigaction callers {};
    callers.sa_handler = callersHandler; // NOLINT(*-union-access)
    sigemptyset(&callers.sa_mask);
    struct sigaction saved {};
    sigaction(SIGALRM, &callers, &saved);
    const auto handlerNow = [] {
        struct sigaction now {};
        sigaction(SIGALRM, nullptr, &now);
        return now.sa_handler; // NOLINT(*-union-access)
    };
    const std::string folder = dir.path().string();
    const std::string output = (dir / "out").string();

    const std::string hidden = (dir / ".out.orepack-Ab3dE9").string();
    auto made = platform::makeFile(hidden, platform::Lifetime::untilNamed);
    ASSERT_EQ(made.named, platform::Named::done);
    EXPECT_NE(handlerNow(), &callersHandler) << "nothing would remove the hidden name";
    {
        // A second removal pending at once keeps the handlers until it goes too.
        const platform::RemovalOnSignal second(output, made.file);
        platform::unname(made.file, hidden);
        EXPECT_NE(handlerNow(), &callersHandler) << "the second removal lost its handlers";
    }
    EXPECT_EQ(handlerNow(), &callersHandler) << "after both removals went";
    ASSERT_TRUE(platform::closeFile(made.file));

    made = platform::makeFile(hidden, platform::Lifetime::untilNamed);
    ASSERT_EQ(made.named, platform::Named::done);
    EXPECT_EQ(platform::makeFile(hidden, platform::Lifetime::untilNamed).named,
              platform::Named::taken);
    EXPECT_EQ(platform::renameFile(made.file, hidden, output, true), platform::Named::done);
    EXPECT_EQ(handlerNow(), &callersHandler) << "after the hidden name replaced the output";
    ASSERT_TRUE(platform::closeFile(made.file));

    if (const int unnamed = platform::makeUnnamedFile(folder); unnamed >= 0) {
        ASSERT_EQ(platform::linkFile(unnamed, hidden, platform::Lifetime::untilNamed),
                  platform::Named::done);
        EXPECT_NE(handlerNow(), &callersHandler) << "nothing would remove the linked name";
        platform::unname(unnamed, hidden);
        EXPECT_EQ(handlerNow(), &callersHandler) << "after an unnamed file's hidden name went";
        ASSERT_TRUE(platform::closeFile(unnamed));
    }
    EXPECT_EQ(listing(dir.path()).size(), 1U) << "a hidden name was left beside the output";
    sigaction(SIGALRM, &saved, nullptr);
}

// A signal that ends the run while a staging file's hidden name and a new
// output are both pending removes both.
TEST(HiddenName, GoesWithAPendingOutputOnOneSignal)
{
    const ScratchDir dir;
    const std::string hidden = (dir / ".out.orepack-Ab3dE9").string();
    const std::string output = (dir / "out").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto made = platform::makeFile(hidden, platform::Lifetime::untilNamed);
        const int opened = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); // NOLINT
        if (made.named == platform::Named::done && opened >= 0) {
            const platform::RemovalOnSignal removal(output, opened);
            raise(SIGTERM);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not make both files";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(listing(dir.path()).size(), 0U) << "a pending name was left";
}

// ---------------------------------------------------------------------------
// The null device, by whatever path, is a check: the bytes are verified and
// go nowhere, neither to a staging file nor through the device.

TEST(NullDevice, IsACheckThatStagesAndCopiesNothing)
{
#ifdef OREPACK_EMULATED
    GTEST_SKIP() << "strace would count the emulator's calls, not the program's";
#endif
    const ScratchDir dir;
    if (testing_support::run({"strace", "-V"}).status != 0 ||
        mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "needs strace, and root for a device node";
    }
    fs::create_symlink("null", dir / "check");
    fs::create_directory(dir / "tmp");
    const Bytes data = textLike(8 * mebibyte);
    writeFile(dir / "in", packedFast(data));
    Bytes broken = packedFast(data);
    broken.at(broken.size() - 10) ^= 1U; // the CRC-32
    writeFile(dir / "bad", broken);
    for (const std::string output : {"null", "check"}) {
        const auto calls = countCalls(unpacking(dir / "in", dir / output, dir / "tmp"),
                                      "fallocate,pwrite64,copy_file_range,sendfile,linkat,unlink",
                                      dir / "strace.log");
        ASSERT_TRUE(calls.has_value()) << output << ": the traced run failed";
        EXPECT_EQ(*calls, 0) << output << ": bytes were staged or copied";
    }
    const RunResult bad = testing_support::run(
        {OREPACK_BINARY, "--decompress", (dir / "bad").string(), (dir / "null").string()});
    EXPECT_EQ(bad.status, 10);
    EXPECT_EQ(bad.out, stampLine + "Unmatching CRC!\n");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(S_ISCHR(statusOf(dir / "null").st_mode));
}

// ---------------------------------------------------------------------------
// A new output whose folder is missing keeps nothing; made after all, it is
// decoded again.

TEST(Nowhere, OutputMadeAfterAllGetsItsBytesDecodedAgain)
{
    const Bytes data = textLike(3 * mebibyte + 5);
    const auto replayInTwo = [&data](const Output::Keeper& keep) {
        const std::span bytes(data);
        keep(0, bytes.first(mebibyte));
        keep(mebibyte, bytes.subspan(mebibyte));
        return true;
    };
    const ScratchDir dir;
    const fs::path path = dir / "later" / "out";
    Output output(path.c_str(), data.size());
    ASSERT_TRUE(output.ready());
    EXPECT_EQ(output.memory(), nullptr) << "a missing folder needs no memory";
    output.keep(0, data);
    fs::create_directory(dir / "later");
    EXPECT_EQ(output.publish(replayInTwo).status, Output::Published::done);
    EXPECT_TRUE(readFile(path) == data);
    EXPECT_EQ(listing(dir / "later").size(), 1U);
}

TEST(Nowhere, BytesThatComeOutDifferentlyTheSecondTimeLeaveNothing)
{
    const ScratchDir dir;
    const fs::path path = dir / "later" / "out";
    Output output(path.c_str(), previous.size());
    fs::create_directory(dir / "later");
    const auto changed = [](const Output::Keeper& keep) {
        keep(0, toBytes("other"));
        return false;
    };
    EXPECT_EQ(output.publish(changed).status, Output::Published::unwritable);
    EXPECT_TRUE(listing(dir / "later").empty());
}

// ---------------------------------------------------------------------------
// Memory, where no staging file can be had: a device (the zero device, which
// takes writes as the null device does but is an output all the same) whose
// folder is memory,
// a temporary directory that is memory too, and others that are read-only,
// in a mount namespace of the run's own so the system's own stay as they are.

TEST(LastResort, MemoryHoldsTheOutputWhenNoFileCanBeHad)
{
    const ScratchDir dir;
    const auto memory = Mount::tmpfs(dir / "fs", "1m");
    if (!memory.mounted() ||
        mknod((dir / "fs" / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0 ||
        testing_support::run({"unshare", "--mount", "true"}).status != 0) {
        GTEST_SKIP() << "needs root: a tmpfs, a device node and a mount namespace";
    }
    const Bytes data = textLike(3 * mebibyte);
    writeFile(dir / "in", packedFast(data));
    // A tiny broken stream declaring 4 GiB - 1: the memory is asked for first.
    const Bytes tinyBrokenStream = {0x5D, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6};
    writeFile(dir / "huge", packer::frame(tinyBrokenStream, 1600000000, 0, 4294967295U));
    // /tmp and /var/tmp become read-only; mounts beneath them, this test's
    // tmpfs among them, stay as they are.
    const std::vector<std::string> nowhereElse = {
        "unshare",
        "--mount",
        "sh",
        "-c",
        R"(cd "$0" && for d in /tmp /var/tmp; do mount --rbind $d $d && mount -o remount,bind,ro $d || exit 99; done && exec "$@")",
        dir.path().string(),
        "env",
        "TMPDIR=fs"};
    const auto unpackTo = [&](const std::string& input, std::optional<std::uint64_t> limit) {
        std::vector<std::string> command = nowhereElse;
        if (limit) {
            const auto prefix = testing_support::addressSpaceLimit(*limit);
            command.insert(command.end(), prefix.begin(), prefix.end());
        }
        command.insert(command.end(), {OREPACK_BINARY, "--decompress", input, "fs/zero"});
        return testing_support::run(command);
    };

    const RunResult held = unpackTo("in", std::nullopt);
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.out, stampLine);
#ifndef OREPACK_SANITIZE
    if (testing_support::memoryLimitUnavailable().empty()) {
        const RunResult tooLarge = unpackTo("huge", 256 * mebibyte);
        EXPECT_EQ(tooLarge.status, 9);
        EXPECT_EQ(tooLarge.out, stampLine + "Not enough memory!\n");
    }
#endif
    EXPECT_TRUE(S_ISCHR(statusOf(dir / "fs" / "zero").st_mode));
}

// ---------------------------------------------------------------------------
// A file system without unnamed files: FUSE (bindfs), as NFS, SMB, vfat and
// the overlayfs of older kernels behave.

class Fuse : public testing::Test {
protected:
    void SetUp() override
    {
        mount_.emplace(Mount::bindfs(dir_ / "backing", dir_ / "fuse"));
        if (!mount_->mounted()) {
            GTEST_SKIP() << "cannot mount bindfs here (needs root, fuse and bindfs)";
        }
    }

    [[nodiscard]] fs::path fuse() const
    {
        return dir_ / "fuse";
    }
    [[nodiscard]] fs::path scratch() const
    {
        return dir_.path();
    }

private:
    // Declared first, so the mount goes before the folder holding it.
    ScratchDir dir_;
    std::optional<Mount> mount_;
};

TEST_F(Fuse, NewOutputAppearsWholeWithTheModeFopenGives)
{
    const Bytes data = textLike(3 * mebibyte);
    writeFile(scratch() / "in", packedFast(data));
    const RunResult result = unpack(scratch() / "in", fuse() / "out", scratch(),
                                    {"sh", "-c", "umask 027 && exec \"$@\"", "-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(fuse() / "out") == data);
    EXPECT_EQ(statusOf(fuse() / "out").st_mode & 07777U, 0640U);
    EXPECT_EQ(listing(fuse()).size(), 1U) << "a staging file was left";
    EXPECT_LT(getxattr((fuse() / "out").c_str(), "user.orepack.staging", nullptr, 0), 0)
        << "the output kept the staging file's mark";
}

TEST_F(Fuse, ExistingOutputIsRewrittenInPlace)
{
    const Bytes data = textLike(3 * mebibyte);
    writeFile(scratch() / "in", packedFast(data));
    writeFile(fuse() / "out", previous);
    fs::permissions(fuse() / "out", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(fuse() / "out", fuse() / "second-link");
    const auto inode = statusOf(fuse() / "out").st_ino;

    const RunResult result = unpack(scratch() / "in", fuse() / "out", scratch());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(statusOf(fuse() / "out").st_ino, inode);
    EXPECT_EQ(statusOf(fuse() / "out").st_mode & 07777U, 0600U);
    EXPECT_TRUE(readFile(fuse() / "second-link") == data) << "the other link sees old bytes";
    EXPECT_EQ(listing(fuse()).size(), 2U) << "a staging file was left";
}

TEST_F(Fuse, FailedRunLeavesTheDirectoryAsItWas)
{
    Bytes damaged = packedFast(textLike(3 * mebibyte));
    damaged.at(damaged.size() - 10) ^= 1U; // the CRC-32
    writeFile(scratch() / "in", damaged);
    writeFile(fuse() / "existing", previous);
    const auto before = listing(fuse());
    for (const std::string name : {"new", "existing"}) {
        const RunResult result = unpack(scratch() / "in", fuse() / name, scratch());
        EXPECT_EQ(result.status, 10) << name;
        EXPECT_EQ(listing(fuse()), before) << name;
        EXPECT_EQ(readFile(fuse() / "existing"), previous) << name;
    }
}

// Ends a run with `signal` while it decodes into its staging file; the run's
// exit status.
int endWhileDecoding(const fs::path& input, const fs::path& output, int signal)
{
    const pid_t pid =
        testing_support::start({OREPACK_BINARY, "--decompress", input.string(), output.string()});
    // Its staging file is open from the start of the decoding: beside the
    // output, or in the temporary directory where that file system cannot
    // give back what a rewrite copies.
    const auto staging = [pid, &output] {
        const fs::path temporary = fs::temp_directory_path();
        const auto inTemporary = testing_support::filesOpenIn(pid, temporary);
        return !testing_support::filesOpenIn(pid, output.parent_path()).empty() ||
               std::any_of(inTemporary.begin(), inTemporary.end(), [&temporary](const auto& file) {
                   return fs::path(file).parent_path() == temporary; // not the input, below it
               });
    };
    // A staging file with a name is marked a moment after it is made: one
    // killed between the two calls is left unmarked, for good.
    const auto marked = [&output] {
        return std::ranges::all_of(
            fs::directory_iterator(output.parent_path()), [](const fs::directory_entry& entry) {
                return entry.path().filename().string().find(".orepack-") == std::string::npos ||
                       getxattr(entry.path().c_str(), "user.orepack.staging", nullptr, 0) >= 0 ||
                       errno == ENOTSUP;
            });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(staging() && marked()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, signal);
    return testing_support::waitFor(pid);
}

TEST_F(Fuse, RunEndedBySignalLeavesTheDirectoryAsItWas)
{
    writeFile(scratch() / "in", packer::pack(slowToDecode(8 * mebibyte), {.level = 0}));
    writeFile(fuse() / "existing", previous);
    const auto before = listing(fuse());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
        EXPECT_EQ(endWhileDecoding(scratch() / "in", fuse() / "new", signal), 128 + signal)
            << "ended by " << signal << " as without a handler";
        EXPECT_EQ(listing(fuse()), before) << "signal " << signal;
    }
}

// Names in `dir` that were not in `before`, once FUSE has dropped the hidden
// names it gives open files that were unlinked (.fuse_hidden...): the kernel
// closes a killed run's files a moment after the kill.
std::vector<fs::path> namesAddedTo(const fs::path& dir, const std::set<std::string>& before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<fs::path> added;
    do {
        added.clear();
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!before.contains(entry.path().filename().string())) {
                added.push_back(entry.path());
            }
        }
        const bool settled = std::none_of(added.begin(), added.end(), [](const fs::path& path) {
            return path.filename().string().starts_with(".fuse_hidden");
        });
        if (settled) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return added;
}

TEST_F(Fuse, KilledRunLeavesAtMostItsHiddenStagingFile)
{
    writeFile(scratch() / "in", packer::pack(slowToDecode(8 * mebibyte), {.level = 0}));
    writeFile(fuse() / "existing", previous);
    for (const std::string name : {"existing", "new"}) {
        std::set<std::string> before;
        for (const auto& entry : fs::directory_iterator(fuse())) {
            before.insert(entry.path().filename().string());
        }
        EXPECT_EQ(endWhileDecoding(scratch() / "in", fuse() / name, SIGKILL), 128 + SIGKILL)
            << name;
        EXPECT_EQ(readFile(fuse() / "existing"), previous) << name;
        EXPECT_FALSE(fs::exists(fuse() / "new")) << name;
        const auto added = namesAddedTo(fuse(), before);
        // A new output's staging file has its name throughout; an existing
        // output's has one only until it is unlinked, at once.
        EXPECT_LE(added.size(), 1U) << name;
        EXPECT_GE(added.size(), name == "new" ? 1U : 0U) << name;
        for (const fs::path& left : added) {
            EXPECT_TRUE(left.filename().string().starts_with("." + name + ".orepack-")) << left;
            EXPECT_EQ(statusOf(left).st_mode & 07777U, 0600U) << left << " is open to others";
        }
        // The next run over the same output takes what was left away.
        writeFile(scratch() / "quick", packer::pack(sample));
        const RunResult again = unpack(scratch() / "quick", fuse() / name, scratch());
        EXPECT_EQ(again.status, 0) << name;
        EXPECT_EQ(readFile(fuse() / name), sample) << name;
        for (const fs::path& left : added) {
            EXPECT_FALSE(fs::exists(left)) << left << " is still there";
        }
        writeFile(fuse() / "existing", previous);
        fs::remove(fuse() / "new");
    }
}

// ---------------------------------------------------------------------------
// A staging file that a run could not take away (killed outright, a crash, a
// power cut) is removed by the next run over the same output; a live run's,
// and any name this program would not have made, are left.

struct LeftoverCase {
    std::string name;
    std::string leftover; // beside the output "out"
    // Makes it; returns a descriptor to keep open during the run, or -1.
    std::function<int(const fs::path& path)> make;
    bool removed;
    bool existingOutput = false;
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class Leftover : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftover, IsRemovedOnlyWhenNoRunHoldsIt)
{
    const LeftoverCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    fs::create_directory(dir / "outputs");
    if (c.existingOutput) {
        writeFile(dir / "outputs" / "out", previous);
    }
    const fs::path leftover = dir / "outputs" / c.leftover;
    const int held = c.make(leftover);
    const RunResult result = unpack(dir / "in", dir / "outputs" / "out", dir.path());
    const bool present = fs::exists(fs::symlink_status(leftover));
    if (held >= 0) {
        close(held);
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir / "outputs" / "out"), sample);
    EXPECT_EQ(present, !c.removed);
}

// A file of the user's own, readable by them alone.
int usersFile(const fs::path& path)
{
    writeFile(path, previous);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return -1;
}

// The mark the program gives its staging files while they have a name.
void markAsStaging(const fs::path& path)
{
    EXPECT_EQ(setxattr(path.c_str(), "user.orepack.staging", "1", 1, 0), 0) << path;
}

// A file as a staging file is made: the user's, readable by them alone, marked.
int stagingLike(const fs::path& path)
{
    usersFile(path);
    markAsStaging(path);
    return -1;
}

// One that took the owner and mode of another user's output it was to
// replace, as root does, when the run was killed before the rename.
int tookAnotherUsersOutputs(const fs::path& path)
{
    stagingLike(path);
    if (geteuid() == 0) {
        EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    fs::permissions(path, static_cast<fs::perms>(0644));
    return -1;
}

// The same, held by a live run: locked as the program locks its own.
int heldByALiveRun(const fs::path& path)
{
    stagingLike(path);
    const int file = open(path.c_str(), O_RDWR | O_CLOEXEC); // NOLINT(*-vararg)
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(file, F_OFD_SETLK, &lock), 0); // NOLINT(*-vararg)
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Leftover,
    testing::Values(
        LeftoverCase{"AbandonedBesideANewOutput", ".out.orepack-Ab3dE9", stagingLike, true},
        LeftoverCase{"AbandonedBesideAnExistingOutput", ".out.orepack-Ab3dE9", stagingLike, true,
                     true},
        LeftoverCase{"AbandonedUnderTheTaggedName",
                     hiddenStems("out", platform::longestName())[1] + "Zz9zz0", stagingLike, true},
        LeftoverCase{"AbandonedWithAnotherUsersOwnerAndMode", ".out.orepack-Ab3dE9",
                     tookAnotherUsersOutputs, true, true},
        // A name of the user's own that only looks like one, and a file
        // under the output's stem that the program did not make.
        LeftoverCase{"UsersFileUnderTheBareStem", ".orepack-config", stagingLike, false},
        LeftoverCase{"UsersFileUnderTheOutputsStem", ".out.orepack-Ab3dE9", usersFile, false},
        LeftoverCase{"HeldByALiveRun", ".out.orepack-Ab3dE9", heldByALiveRun, false},
        LeftoverCase{"AnotherOutputsName", ".other.orepack-Ab3dE9", stagingLike, false},
        LeftoverCase{"SevenLetters", ".out.orepack-Ab3dE9x", stagingLike, false},
        LeftoverCase{"NotALetterOrDigit", ".out.orepack-Ab3d.9", stagingLike, false},
        LeftoverCase{"SecondNameOfAFile", ".out.orepack-Ab3dE9",
                     [](const fs::path& path) {
                         stagingLike(path.parent_path() / "kept");
                         fs::create_hard_link(path.parent_path() / "kept", path);
                         return -1;
                     },
                     false},
        LeftoverCase{"SymbolicLink", ".out.orepack-Ab3dE9",
                     [](const fs::path& path) {
                         stagingLike(path.parent_path() / "kept");
                         fs::create_symlink("kept", path);
                         return -1;
                     },
                     false},
        LeftoverCase{"Folder", ".out.orepack-Ab3dE9",
                     [](const fs::path& path) {
                         fs::create_directory(path);
                         return -1;
                     },
                     false}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

// A file that took the write-only mode of its user's output it was to
// replace is still that user's to remove.
TEST(Leftover, WriteOnlyIsRemovedByItsUser)
{
    const testing_support::OtherUsersScratch nobody;
    if (!nobody.unavailable().empty()) {
        GTEST_SKIP() << nobody.unavailable();
    }
    const fs::path box = nobody.dir() / "box";
    fs::create_directory(box);
    ASSERT_EQ(chown(box.c_str(), 65534, 65534), 0);
    writeFile(box / "in", packer::pack(sample));
    const fs::path leftover = box / ".out.orepack-Ab3dE9";
    stagingLike(leftover);
    ASSERT_EQ(chown(leftover.c_str(), 65534, 65534), 0);
    fs::permissions(leftover, fs::perms::owner_write);
    const RunResult result = testing_support::run(
        nobody.orepack({"--decompress", (box / "in").string(), (box / "out").string()}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(box / "out"), sample);
    EXPECT_FALSE(fs::exists(leftover));
}

// A failed run leaves its output as it was, whatever its name.
TEST(Leftover, FailedRunKeepsAnOutputNamedLikeAStagingFile)
{
    const ScratchDir dir;
    Bytes packed = packer::pack(sample);
    packed.at(packed.size() - 10) ^= 1U; // the CRC-32
    writeFile(dir / "in", packed);
    for (const std::string name : {".orepack-abc123", ".orepack-config"}) {
        writeFile(dir / name, previous);
        EXPECT_EQ(unpack(dir / "in", dir / name, dir.path()).status, 10) << name;
        EXPECT_EQ(readFile(dir / name), previous) << name;
    }
}

// Where a second open of a file does not see its lock (bindfs forwarding
// every client's lock as its own, as some network file systems do), a lock
// proves nothing: no file is removed, a live run's above all.
TEST(Leftover, NothingIsRemovedWhereLocksAreNotSeen)
{
    const ScratchDir dir;
    const Mount mount = Mount::bindfs(dir / "backing", dir / "fuse",
                                      {"--multithreaded", "--enable-lock-forwarding"});
    if (!mount.mounted()) {
        GTEST_SKIP() << "cannot mount bindfs here (needs root, fuse and bindfs)";
    }
    writeFile(dir / "in", packer::pack(sample));
    const fs::path live = dir / "fuse" / ".out.orepack-Ab3dE9";
    const fs::path abandoned = dir / "fuse" / ".out.orepack-Zz9zz0";
    const int held = heldByALiveRun(live);
    stagingLike(abandoned);
    const RunResult result = unpack(dir / "in", dir / "fuse" / "out", dir.path());
    close(held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir / "fuse" / "out"), sample);
    EXPECT_TRUE(fs::exists(live)) << "a live run's staging file was removed";
    EXPECT_TRUE(fs::exists(abandoned)) << "removed on a lock no other open sees";
}

TEST_F(Fuse, UnpacksFarMoreThanItsMemoryLimit)
{
#ifdef OREPACK_SANITIZE
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
#endif
    constexpr std::uint64_t limit = 64ULL << 20U;
    const testing_support::MemoryCgroup cgroup(limit);
    if (!cgroup.made()) {
        GTEST_SKIP() << "cannot make a memory cgroup here (needs root and a memory controller)";
    }
    const Bytes data = textLike(3 * limit);
    writeFile(scratch() / "in", packedFast(data));
    const RunResult result = testing_support::run(
        cgroup.inside({"env", "TMPDIR=" + scratch().string(), OREPACK_BINARY, "--decompress",
                       (scratch() / "in").string(), (fuse() / "out").string()}));
    EXPECT_FALSE(result.signaled) << "killed by signal " << result.status - 128;
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(readFile(fuse() / "out") == data) << "the output differs from the data";
}

} // namespace
