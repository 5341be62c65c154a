// What the output path and its directory hold after a run: a new output
// appears whole or not at all, an existing one is replaced whole or
// rewritten in place, special files stay what they are, and a failed or
// killed run leaves the directory as it was.

#include "packer.h"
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
#include <linux/fs.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// ---------------------------------------------------------------------------
// An existing output. A lone file (one name, not a link) whose folder has
// room for a second copy is replaced in one rename by a new file that took
// its owner, group, mode, ACL and extended attributes first, so that a power
// cut leaves the old bytes or the new, never a torn file; its inode number
// is the one thing that changes. Any other is rewritten in place: the same
// inode, every name seeing the new bytes.

struct ExistingCase {
    std::string name;
    // Lays the old output at dir/"out", or where `output` says, and what goes
    // with it, mounts kept in `mounts`: empty, or why it cannot here.
    std::function<std::string(const fs::path& dir, std::vector<Mount>& mounts)> lay;
    bool replaced;
    std::string output = "out";
    std::string reached = "out"; // the file that gets the bytes
    bool asNobody = false;       // run by user 65534, not the owner
    std::size_t size = 0;        // of the new bytes; 0: the sample
};

void PrintTo(const ExistingCase& c, std::ostream* os)
{
    *os << c.name;
}

// The extended attributes of a file, ACLs among them, by name.
std::map<std::string, std::string> attributesOf(const fs::path& path)
{
    std::map<std::string, std::string> attributes;
    std::string names(listxattr(path.c_str(), nullptr, 0) > 0 ? 4096 : 0, '\0');
    const ssize_t listed = listxattr(path.c_str(), names.data(), names.size());
    for (std::size_t at = 0; listed > 0 && at < static_cast<std::size_t>(listed);) {
        const std::string name(names.c_str() + at); // NOLINT(*-pointer-arithmetic)
        std::string value(4096, '\0');
        const ssize_t got = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        attributes[name] = value;
        at += name.size() + 1;
    }
    return attributes;
}

// The flags chattr sets on a file, not those its file system keeps of how
// it stores the bytes (extents); -1 where it keeps none.
int flagsOf(const fs::path& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC); // NOLINT(*-vararg)
    int flags = -1;
    if (file >= 0 && ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) { // NOLINT(*-vararg)
        flags = -1;
    }
    if (file >= 0) {
        close(file);
    }
    return flags < 0 ? flags
                     : static_cast<int>(static_cast<unsigned>(flags) & FS_FL_USER_MODIFIABLE);
}

// The project ID of a file (xfs and ext4 project quotas); 0 where its file
// system keeps none.
unsigned projectIdOf(const fs::path& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC); // NOLINT(*-vararg)
    struct fsxattr attributes {};
    if (file >= 0 && ioctl(file, FS_IOC_FSGETXATTR, &attributes) != 0) { // NOLINT(*-vararg)
        attributes.fsx_projid = 0;
    }
    if (file >= 0) {
        close(file);
    }
    return attributes.fsx_projid;
}

bool setProjectId(const fs::path& path, unsigned id)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC); // NOLINT(*-vararg)
    struct fsxattr attributes {};
    bool set = file >= 0 && ioctl(file, FS_IOC_FSGETXATTR, &attributes) == 0; // NOLINT(*-vararg)
    attributes.fsx_projid = id;
    set = set && ioctl(file, FS_IOC_FSSETXATTR, &attributes) == 0; // NOLINT(*-vararg)
    if (file >= 0) {
        close(file);
    }
    return set;
}

// An old output in the lower layer of an overlay whose upper layer, a tmpfs
// of `upperSize`, cannot hold it: opening it for writing would copy it up
// first, which an open that truncates would not.
std::function<std::string(const fs::path&, std::vector<Mount>&)>
inLowerLayer(std::size_t oldSize, const std::string& upperSize)
{
    return [oldSize, upperSize](const fs::path& dir, std::vector<Mount>& mounts) {
        const fs::path lower = dir.parent_path() / "lower";
        fs::create_directories(lower);
        writeFile(lower / "out", testing_support::textLike(oldSize));
        mounts.push_back(Mount::tmpfs(dir.parent_path() / "upper", upperSize));
        if (!mounts.back().mounted()) {
            return std::string("cannot mount a tmpfs here (needs root)");
        }
        mounts.push_back(Mount::overlay(lower, dir.parent_path() / "upper", dir));
        return mounts.back().mounted() ? std::string() : std::string("cannot mount an overlay");
    };
}

// An access ACL that gives user 65534 read access, in the kernel's form.
std::string accessAcl()
{
    std::string acl;
    const auto add = [&acl](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            acl += static_cast<char>(value >> (8 * i) & 0xFFU);
        }
    };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t noId = 0xFFFFFFFFU;
    add(version, 4);
    for (const auto& [tag, permissions, id] :
         {std::tuple{0x01U, 6U, noId}, std::tuple{0x02U, 4U, 65534U}, std::tuple{0x04U, 4U, noId},
          std::tuple{0x10U, 4U, noId}, std::tuple{0x20U, 0U, noId}}) {
        add(tag, 2);
        add(permissions, 2);
        add(id, 4);
    }
    return acl;
}

std::vector<ExistingCase> existingCases()
{
    const auto old = [](const fs::path& dir, std::vector<Mount>& /*mounts*/) {
        writeFile(dir / "out", previous);
        return std::string();
    };
    return {
        {"LoneFileIsReplacedWithItsOwnerModeAndAttributes",
         [](const fs::path& dir, std::vector<Mount>& /*mounts*/) {
             writeFile(dir / "out", previous);
             fs::permissions(dir / "out", static_cast<fs::perms>(0751));
             if (geteuid() == 0 && chown((dir / "out").c_str(), 65534, 100) != 0) {
                 return std::string("cannot give the file away");
             }
             const std::string note = "kept";
             if (setxattr((dir / "out").c_str(), "user.note", note.data(), note.size(), 0) != 0) {
                 return std::string("the file system keeps no extended attributes");
             }
             const std::string acl = accessAcl();
             if (setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                          0) != 0) {
                 return std::string("the file system keeps no ACLs");
             }
             // No access times, as chattr +A sets it, where the file system
             // keeps such flags.
             const int file = open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC); // NOLINT(*-vararg)
             int flags = 0;
             if (ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) { // NOLINT(*-vararg)
                 flags |= FS_NOATIME_FL;
                 ioctl(file, FS_IOC_SETFLAGS, &flags); // NOLINT(*-vararg)
             }
             close(file);
             return std::string();
         },
         true},
        {"SecondNameKeepsItInPlace",
         [old](const fs::path& dir, std::vector<Mount>& mounts) {
             old(dir, mounts);
             fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(dir / "out", dir / "second-link");
             return std::string();
         },
         false},
        {"SymbolicLinkKeepsItsTargetInPlace",
         [](const fs::path& dir, std::vector<Mount>& /*mounts*/) {
             writeFile(dir / "target", previous);
             fs::create_symlink("target", dir / "out");
             return std::string();
         },
         false, "out", "target"},
        {"AnotherUsersFileIsRewrittenInPlace",
         [old](const fs::path& dir, std::vector<Mount>& mounts) {
             old(dir, mounts);
             fs::permissions(dir / "out", static_cast<fs::perms>(0666));
             fs::permissions(dir, fs::perms::all); // user 65534 may write in the folder
             return std::string();
         },
         false, "box/out", "box/out", true},
        {"BindMountedFileIsRewrittenInPlace",
         [](const fs::path& dir, std::vector<Mount>& mounts) {
             writeFile(dir / "real", previous);
             writeFile(dir / "out", Bytes());
             mounts.push_back(Mount::bind(dir / "real", dir / "out"));
             return mounts.back().mounted() ? std::string() : std::string("cannot bind-mount");
         },
         false, "out", "real"},
        {"DiskWithoutRoomForBothRewritesInPlace",
         [](const fs::path& dir, std::vector<Mount>& mounts) {
             // 12 MiB: the old 6 MiB leave no room for the new 8 MiB beside
             // them, but for them in their place.
             mounts.push_back(Mount::tmpfs(dir, "12m"));
             if (!mounts.back().mounted()) {
                 return std::string("cannot mount a tmpfs here (needs root)");
             }
             writeFile(dir / "out", testing_support::textLike(6U << 20U));
             return std::string();
         },
         false, "fs/out", "fs/out", false, 8U << 20U},
        // As in a container: 6 MiB below, 1 MiB new, 4 MiB free above; and
        // 3 MiB below, 3 MiB new, 5 MiB free above.
        {"OverlayLowerLayerIsReplacedWithoutCopyingItUp", inLowerLayer(6U << 20U, "4m"), true,
         "merged/out", "merged/out", false, 1U << 20U},
        {"OverlayLowerLayerOfTheNewSizeIsReplaced", inLowerLayer(3U << 20U, "5m"), true,
         "merged/out", "merged/out", false, 3U << 20U},
        // A project ID goes with the replacing file, so the output stays
        // counted to the same project.
        {"ProjectIdGoesWithTheReplacingFile",
         [](const fs::path& dir, std::vector<Mount>& mounts) {
             mounts.push_back(Mount::image("xfs", dir.parent_path() / "xfs.img", dir, "320M"));
             if (!mounts.back().mounted()) {
                 return std::string("cannot make and mount xfs on a loop device here (needs root)");
             }
             writeFile(dir / "out", previous);
             return setProjectId(dir / "out", 42) ? std::string()
                                                  : std::string("cannot set a project ID");
         },
         true, "xfs/out", "xfs/out"},
    };
}

class ExistingOutput : public testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingOutput, IsReplacedWholeOrRewrittenInPlace)
{
    const ExistingCase& c = GetParam();
    const testing_support::OtherUsersScratch nobody;
    const ScratchDir scratch;
    if (c.asNobody && !nobody.unavailable().empty()) {
        GTEST_SKIP() << nobody.unavailable();
    }
    const fs::path dir = c.asNobody ? nobody.dir().path() : scratch.path();
    const fs::path output = dir / c.output;
    fs::create_directories(output.parent_path());
    const Bytes data = c.size == 0 ? sample : testing_support::textLike(c.size);
    writeFile(dir / "in", packer::pack(data));
    std::vector<Mount> mounts;
    const std::string why = c.lay(output.parent_path(), mounts);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path reached = output.parent_path() / fs::path(c.reached).filename();
    const struct stat before = statusOf(reached);
    const auto attributes = attributesOf(reached);
    const int flags = flagsOf(reached);
    const unsigned project = projectIdOf(reached);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) {
        names.insert(entry.path().filename().string());
    }

    const std::vector<std::string> arguments = {"--decompress", (dir / "in").string(),
                                                output.string()};
    const RunResult result = c.asNobody ? testing_support::run(nobody.orepack(arguments))
                                        : unpack(dir / "in", output.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(reached) == data) << "the output does not hold the new bytes";
    const struct stat after = statusOf(reached);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << "replaced, rather than in place";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(attributesOf(reached), attributes);
    EXPECT_EQ(flagsOf(reached), flags);
    EXPECT_EQ(projectIdOf(reached), project);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, names) << "a name was made or left beside the output";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistingOutput, testing::ValuesIn(existingCases()),
                         [](const auto& info) { return info.param.name; });

// Runs that meet on one output put their bytes there one after another: a
// rewrite in place waits until no other run holds the file, and a run that
// finds a new output's name taken by another run's file rewrites that file
// the same way. Each ends 0 and the output holds exactly one run's bytes.

struct ConcurrentCase {
    std::string name;
    bool linked; // the output has a second name, so every run rewrites it in place
};

void PrintTo(const ConcurrentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConcurrentRuns : public testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentRuns, LeaveOneRunsBytesWhole)
{
    constexpr std::size_t runs = 6;
    constexpr int trials = 4;
    // Several pieces of the copy into the output, each run's bytes unlike
    // every other's at each offset.
    constexpr std::size_t size = 16U << 20U;
    constexpr std::size_t shift = 4099;
    const ScratchDir dir;
    const Bytes text = testing_support::textLike(size + runs * shift);
    std::vector<Bytes> outputs;
    for (std::size_t run = 0; run < runs; ++run) {
        const auto from = text.begin() + static_cast<std::ptrdiff_t>(run * shift);
        outputs.emplace_back(from, from + static_cast<std::ptrdiff_t>(size));
        writeFile(dir / ("in" + std::to_string(run)), packer::pack(outputs.back(), {.level = 1}));
    }
    fs::create_directory(dir / "outputs");
    const fs::path output = dir / "outputs" / "out";
    for (int trial = 0; trial < trials; ++trial) {
        fs::remove(output);
        fs::remove(dir / "outputs" / "second-name");
        if (GetParam().linked) {
            writeFile(output, previous);
            fs::create_hard_link(output, dir / "outputs" / "second-name");
        }
        std::vector<pid_t> started;
        for (std::size_t run = 0; run < runs; ++run) {
            started.push_back(testing_support::start({OREPACK_BINARY, "--decompress",
                                                      (dir / ("in" + std::to_string(run))).string(),
                                                      output.string()}));
        }
        for (const pid_t pid : started) {
            EXPECT_EQ(testing_support::waitFor(pid), 0) << "trial " << trial;
        }
        const auto left = readFile(output);
        ASSERT_TRUE(left) << "trial " << trial;
        EXPECT_EQ(std::count(outputs.begin(), outputs.end(), *left), 1)
            << "trial " << trial << ": the output holds no one run's bytes";
        const std::set<std::string> names = GetParam().linked
                                                ? std::set<std::string>{"out", "second-name"}
                                                : std::set<std::string>{"out"};
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir / "outputs")) {
            found.insert(entry.path().filename().string());
        }
        EXPECT_EQ(found, names) << "trial " << trial;
        if (GetParam().linked) {
            EXPECT_EQ(statusOf(output).st_nlink, 2U) << "trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConcurrentRuns,
                         testing::Values(ConcurrentCase{"HardLinked", true},
                                         ConcurrentCase{"New", false}),
                         [](const auto& info) { return info.param.name; });

// A program that runs from the output cannot be written while it runs, but
// another file may take its name, the program running on from the old one:
// a lone file is replaced so on every file system, as an overlay lets any
// writer do. One with a second name can only be rewritten in place, which
// the system refuses as it refuses any write into a running program.

struct RunningCase {
    std::string name;
    // Lays the program's file at the returned path under `dir`, mounts kept
    // in `mounts`; an empty path when it cannot here.
    std::function<fs::path(const fs::path& dir, std::vector<Mount>& mounts)> lay;
    bool linked;
    int status;
};

void PrintTo(const RunningCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunningProgram : public testing::TestWithParam<RunningCase> {};

TEST_P(RunningProgram, IsReplacedWhereItIsLone)
{
    const RunningCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    std::vector<Mount> mounts;
    const fs::path program = c.lay(dir.path(), mounts);
    if (program.empty()) {
        GTEST_SKIP() << "cannot mount an overlay here (needs root)";
    }
    if (c.linked) {
        fs::create_hard_link(program, program.parent_path() / "second-name");
    }
    const auto old = readFile(program);
    const pid_t running = testing_support::start({program.string(), "30"});
    // Running once the process's image is the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code error;
    while (fs::read_symlink("/proc/" + std::to_string(running) + "/exe", error).filename() !=
               program.filename() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const RunResult result = unpack(dir / "in", program.string());
    EXPECT_EQ(kill(running, 0), 0) << "the program stopped";
    kill(running, SIGKILL);
    testing_support::waitFor(running);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0) {
        EXPECT_EQ(result.out, stampLine);
        EXPECT_TRUE(readFile(program) == sample);
    } else {
        EXPECT_EQ(result.out,
                  stampLine + "Failed to open file at " + program.string() + ": Text file busy\n");
        EXPECT_TRUE(readFile(program) == old);
    }
}

// A copy of a program at `path`, for it to run from there.
fs::path programAt(const fs::path& path)
{
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, static_cast<fs::perms>(0755));
    return path;
}

fs::path onDisk(const fs::path& dir, std::vector<Mount>& /*mounts*/)
{
    return programAt(dir / "out");
}

fs::path inAnOverlaysLowerLayer(const fs::path& dir, std::vector<Mount>& mounts)
{
    fs::create_directories(dir / "lower");
    programAt(dir / "lower" / "out");
    mounts.push_back(Mount::overlay(dir / "lower", dir / "upper", dir / "merged"));
    return mounts.back().mounted() ? dir / "merged" / "out" : fs::path();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RunningProgram,
                         testing::Values(RunningCase{"Lone", onDisk, false, 0},
                                         RunningCase{"LoneInAnOverlaysLowerLayer",
                                                     inAnOverlaysLowerLayer, false, 0},
                                         RunningCase{"HardLinked", onDisk, true, 11}),
                         [](const auto& info) { return info.param.name; });

// What a write into an existing file drops, a replacement drops too, so the
// two ways end alike: file capabilities always (they were granted to the
// old bytes), and the set-user-ID and set-group-ID bits where the writer is
// not privileged (a user rewriting a program of their own).
struct PrivilegeCase {
    std::string name;
    unsigned mode;
    bool capability; // the old file has security.capability (set as root)
    bool asNobody;   // the file is user 65534's, and that user runs the program
};

void PrintTo(const PrivilegeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplacedOrRewritten : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(ReplacedOrRewritten, DropWhatAWriteDrops)
{
    const PrivilegeCase& c = GetParam();
    const testing_support::OtherUsersScratch nobody;
    if (!nobody.unavailable().empty()) {
        GTEST_SKIP() << nobody.unavailable();
    }
    const fs::path box = nobody.dir() / "box";
    fs::create_directory(box);
    fs::permissions(box, fs::perms::all); // user 65534 may write in it
    writeFile(box / "in", packer::pack(sample));
    // The mode and the attributes' names the output ends with, replaced
    // (`linked` false) or rewritten in place.
    const auto outcome = [&](bool linked) -> std::optional<std::pair<unsigned, std::string>> {
        const fs::path output = box / "out";
        fs::remove(box / "second-name");
        fs::remove(output);
        writeFile(output, previous);
        if (c.asNobody && chown(output.c_str(), 65534, 65534) != 0) {
            return std::nullopt;
        }
        fs::permissions(output, static_cast<fs::perms>(c.mode));
        if (c.capability) {
            // Effective and permitted CAP_NET_BIND_SERVICE, in the kernel's form.
            const std::string capability("\x01\x00\x00\x02\x00\x04\x00\x00"
                                         "\x00\x00\x00\x00\x00\x00\x00\x00"
                                         "\x00\x00\x00\x00",
                                         20);
            if (setxattr(output.c_str(), "security.capability", capability.data(),
                         capability.size(), 0) != 0) {
                return std::nullopt;
            }
        }
        if (linked) {
            fs::create_hard_link(output, box / "second-name");
        }
        const ino_t before = statusOf(output).st_ino;
        const std::vector<std::string> arguments = {"--decompress", (box / "in").string(),
                                                    output.string()};
        const RunResult result = c.asNobody ? testing_support::run(nobody.orepack(arguments))
                                            : unpack(box / "in", output.string());
        EXPECT_EQ(result.status, 0) << (linked ? "in place" : "replaced");
        EXPECT_EQ(readFile(output), sample) << (linked ? "in place" : "replaced");
        EXPECT_EQ(statusOf(output).st_ino == before, linked) << "replaced, rather than in place";
        std::string names;
        for (const auto& [name, value] : attributesOf(output)) {
            names += name + " ";
        }
        return std::pair{static_cast<unsigned>(statusOf(output).st_mode & 07777U), names};
    };
    const auto replaced = outcome(false);
    const auto rewritten = outcome(true);
    if (!replaced || !rewritten) {
        GTEST_SKIP() << "cannot give the file away or set its capabilities here";
    }
    EXPECT_EQ(replaced->first, rewritten->first) << "modes, replaced and in place";
    EXPECT_EQ(replaced->second, rewritten->second) << "attributes, replaced and in place";
    EXPECT_EQ(replaced->second.find("security.capability"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Privileges, ReplacedOrRewritten,
    testing::Values(PrivilegeCase{"CapabilitiesOfARootProgram", 04755U, true, false},
                    PrivilegeCase{"SetIdBitsOfAUsersProgram", 06775U, false, true},
                    PrivilegeCase{"SetGroupIdWithoutGroupExecution", 02745U, false, true}),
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
// A folder whose names, once made, stay (chattr +a, +i): no staging file
// takes a name in it, so run after run leaves the output and nothing else.

// Sets chattr flags on a folder for the test and takes them off again.
class FolderFlags {
public:
    FolderFlags(fs::path folder, int flags) : folder_(std::move(folder)), set_(change(flags)) {}
    ~FolderFlags()
    {
        if (set_) {
            static_cast<void>(change(0));
        }
    }
    FolderFlags(const FolderFlags&) = delete;
    FolderFlags& operator=(const FolderFlags&) = delete;
    FolderFlags(FolderFlags&&) = delete;
    FolderFlags& operator=(FolderFlags&&) = delete;

    [[nodiscard]] bool set() const
    {
        return set_;
    }

private:
    [[nodiscard]] bool change(int flags) const
    {
        // NOLINTNEXTLINE(*-vararg)
        const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int current = 0;
        bool changed = folder >= 0 && ioctl(folder, FS_IOC_GETFLAGS, &current) == 0; // NOLINT
        current = (current & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
        changed = changed && ioctl(folder, FS_IOC_SETFLAGS, &current) == 0; // NOLINT(*-vararg)
        if (folder >= 0) {
            close(folder);
        }
        return changed;
    }

    fs::path folder_;
    bool set_ = false;
};

struct KeptNamesCase {
    std::string name;
    int flags;
    bool existing; // an output is there before the runs
    int status;
};

void PrintTo(const KeptNamesCase& c, std::ostream* os)
{
    *os << c.name;
}

class FolderThatKeepsNames : public testing::TestWithParam<KeptNamesCase> {};

TEST_P(FolderThatKeepsNames, RunAfterRunLeavesTheOutputAndNothingElse)
{
    const KeptNamesCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    const fs::path folder = dir / "kept";
    fs::create_directory(folder);
    if (c.existing) {
        writeFile(folder / "out", previous);
    }
    const auto before = listing(folder);
    const FolderFlags flags(folder, c.flags);
    if (!flags.set()) {
        GTEST_SKIP() << "cannot set the folder's flags here (needs root and ext4, xfs or btrfs)";
    }
    for (int run = 1; run <= 2; ++run) {
        const RunResult result = unpack(dir / "in", (folder / "out").string());
        EXPECT_EQ(result.status, c.status) << "run " << run;
        if (c.status == 0) {
            EXPECT_EQ(result.out, stampLine) << "run " << run;
            EXPECT_EQ(readFile(folder / "out"), sample) << "run " << run;
        }
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, c.status == 0 ? std::set<std::string>{"out"} : std::set<std::string>{});
    if (c.status != 0) {
        EXPECT_EQ(listing(folder), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, FolderThatKeepsNames,
    testing::Values(KeptNamesCase{"AppendOnlyWithAnOutput", FS_APPEND_FL, true, 0},
                    KeptNamesCase{"AppendOnlyWithoutOne", FS_APPEND_FL, false, 0},
                    KeptNamesCase{"ImmutableWithAnOutput", FS_IMMUTABLE_FL, true, 0},
                    // No name can be made at all: refused as any new file is.
                    KeptNamesCase{"ImmutableWithoutOne", FS_IMMUTABLE_FL, false, 11}),
    [](const auto& info) { return info.param.name; });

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
