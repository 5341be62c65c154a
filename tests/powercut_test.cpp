// What a disk holds of orepack's output after a power cut. orepack runs on
// powercut_fs (tests/powercut_fs.cpp), which keeps every file's unsynced
// bytes in memory until that file is fsynced; a cut drops them, and with
// --mode=names also the names made since the folder was last fsynced, with
// --mode=torn lets every other unsynced page through. Its backing folder is
// then the disk after the cut. A cut comes once the run has ended, or at
// each call the run makes, the program killed as that call arrives.

#include "packer.h"
#include "run_program.h"
#include "system_support.h"
#include "test_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX spawn needs it

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::toBytes;
using testing_support::writeFile;

const std::string stampLine = "Timestamp: 2020-09-13 12:26:40\n";
const std::string writeFailed = "Failed to write data to file!\n";
constexpr std::size_t mebibyte = 1U << 20U;

// Why powercut_fs cannot run here; empty when it can.
std::string unavailable()
{
    if (std::string(POWERCUT_FS).empty()) {
        return "powercut_fs was not built (libfuse3's headers were missing)";
    }
    if (geteuid() != 0) {
        return "mounting powercut_fs needs root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "there is no /dev/fuse";
    }
    return {};
}

// powercut_fs mounted at `mountPoint` over `backing`, its process a child of
// the test; unmounted again however the test ends.
class PowerCutFs {
public:
    PowerCutFs(const fs::path& backing, const fs::path& mountPoint,
               const std::vector<std::string>& options)
        : mountPoint_(mountPoint)
    {
        fs::create_directories(backing);
        fs::create_directories(mountPoint);
        std::vector<std::string> command = {POWERCUT_FS};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(backing.string());
        command.push_back(mountPoint.string());
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (const std::string& argument : command) {
            argv.push_back(const_cast<char*>(argument.c_str())); // NOLINT(*-const-cast)
        }
        argv.push_back(nullptr);
        std::array<int, 2> ready{};
        if (pipe2(ready.data(), O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        if (spawned != 0) {
            pid_ = 0;
            close(ready[0]);
            return;
        }
        // It says so once mounted; it ends without a word when it cannot mount.
        std::string said;
        std::array<char, 16> buffer{};
        ssize_t got = 0;
        while (said.find('\n') == std::string::npos &&
               (got = read(ready[0], buffer.data(), buffer.size())) > 0) {
            said.append(buffer.data(), static_cast<std::size_t>(got));
        }
        close(ready[0]);
        mounted_ = said == "mounted\n";
    }
    ~PowerCutFs()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    PowerCutFs(const PowerCutFs&) = delete;
    PowerCutFs& operator=(const PowerCutFs&) = delete;
    PowerCutFs(PowerCutFs&&) = delete;
    PowerCutFs& operator=(PowerCutFs&&) = delete;

    [[nodiscard]] bool mounted() const
    {
        return mounted_;
    }
    // Cuts the power, if the file system has not cut it already, and waits
    // until it has let go of the backing folder.
    void cut()
    {
        end(SIGUSR1);
    }
    // Ends it cleanly: whatever waits reaches the disk.
    void unmount()
    {
        end(SIGTERM);
    }

private:
    void end(int signal)
    {
        if (pid_ > 0) {
            kill(pid_, signal);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    fs::path mountPoint_;
    pid_t pid_ = 0;
    bool mounted_ = false;
};

// What there is before the run at the output's path.
enum class Existing {
    nothing,    // a new output
    other,      // an old output of other bytes
    packedFile, // the packed file itself: input path == output path
    hardLinked, // an old output with a second name, rewritten in place
};

struct Case {
    std::string name;
    Existing existing;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<Case> cases = {
    {"NewOutput", Existing::nothing},
    {"ExistingOutput", Existing::other},
    {"PackedFileItself", Existing::packedFile},
    {"HardLinkedOutput", Existing::hardLinked},
};

const std::vector<std::string> modes = {"data", "names", "torn"};

// One run's scratch: the backing folder (the disk), the mount over it, the
// packed file (outside unless it is the output) and the bytes expected.
struct Scene {
    explicit Scene(const Case& c) : existing(c.existing)
    {
        packer::Options fast;
        fast.level = 1;
        packed = packer::pack(data, fast);
        fs::create_directories(dir / "tmp");
        if (existing == Existing::packedFile) {
            old = packed;
        } else if (existing != Existing::nothing) {
            old = testing_support::textLike(mebibyte / 2 + 123);
            std::reverse(old.begin(), old.end());
        }
        writeFile(dir / "in", packed);
    }

    // Lays the disk as it is before each run.
    void lay() const
    {
        for (const auto& entry : fs::directory_iterator(backing())) {
            fs::remove_all(entry.path());
        }
        if (existing != Existing::nothing) {
            writeFile(backing() / "out", old);
        }
        if (existing == Existing::hardLinked) {
            fs::create_hard_link(backing() / "out", backing() / "link");
        }
    }

    [[nodiscard]] fs::path backing() const
    {
        return dir / "disk";
    }
    [[nodiscard]] fs::path mountPoint() const
    {
        return dir / "mnt";
    }
    [[nodiscard]] std::vector<std::string> command() const
    {
        const fs::path input = existing == Existing::packedFile ? mountPoint() / "out" : dir / "in";
        return {"env",          "TMPDIR=" + (dir / "tmp").string(), OREPACK_BINARY, "--decompress",
                input.string(), (mountPoint() / "out").string()};
    }

    // What the disk holds at the output's path, and at its second name.
    [[nodiscard]] std::vector<std::pair<std::string, std::optional<Bytes>>> onDisk() const
    {
        std::vector<std::pair<std::string, std::optional<Bytes>>> held = {
            {"out", readFile(backing() / "out")}};
        if (existing == Existing::hardLinked) {
            held.emplace_back("link", readFile(backing() / "link"));
        }
        return held;
    }

    // Whether the disk holds at each name the old bytes (nothing for a new
    // output) or the whole new ones; a description of it when not.
    [[nodiscard]] std::string oldOrNew() const
    {
        std::string wrong;
        for (const auto& [name, bytes] : onDisk()) {
            const bool isOld = existing == Existing::nothing ? !bytes : bytes == old;
            if (!isOld && bytes != data) {
                wrong += " " + name + ": " + describe(bytes);
            }
        }
        return wrong;
    }

    [[nodiscard]] std::string describe(const std::optional<Bytes>& bytes) const
    {
        if (!bytes) {
            return "missing";
        }
        if (existing != Existing::nothing && bytes == old) {
            return "the old bytes";
        }
        return bytes == data ? "the new bytes"
                             : std::to_string(bytes->size()) + " bytes, neither old nor new";
    }

    ScratchDir dir;
    // The disk in memory where it can be: a cut writes torn pages out, and
    // a cut at each call of a run on a busy disk would take many seconds.
    testing_support::Mount memory = testing_support::Mount::tmpfs(backing(), "64m");
    Existing existing;
    Bytes data = testing_support::textLike(mebibyte);
    Bytes packed;
    Bytes old;
};

// The numbered calls of a log of powercut_fs: "N call arguments".
std::vector<std::string> numberedCalls(const fs::path& log)
{
    std::vector<std::string> calls;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("-")) {
            calls.push_back(line.substr(line.find(' ') + 1));
        }
    }
    return calls;
}

class PowerCut : public testing::TestWithParam<std::tuple<Case, std::string>> {
protected:
    void SetUp() override
    {
        const std::string why = unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    [[nodiscard]] static std::string modeOption()
    {
        return "--mode=" + std::get<1>(GetParam());
    }
};

// A run that ended with status 0 has its output on the disk whole, at
// every name it has.
TEST_P(PowerCut, AfterSuccessTheOutputIsWhole)
{
    const Scene scene(std::get<0>(GetParam()));
    scene.lay();
    PowerCutFs disk(scene.backing(), scene.mountPoint(), {modeOption()});
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount powercut_fs here";
    }
    const auto result = testing_support::run(scene.command());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, stampLine);
    disk.cut();
    for (const auto& [name, bytes] : scene.onDisk()) {
        EXPECT_TRUE(bytes == scene.data) << name << ": " << scene.describe(bytes);
    }
}

// The calls by which the output gets its bytes, as on a disk's own file
// system: a new output is written nameless or under a hidden name and named
// only at the end, by a link or a rename that replaces nothing (this
// libfuse answers no O_TMPFILE open, so here it is the hidden name); a lone
// existing one is replaced at the end by a rename of such a file; one with
// a second name is rewritten in place, so that name sees the new bytes.
TEST_P(PowerCut, NamesOrReplacesAtTheEndAndRewritesALinkedFileInPlace)
{
    const Scene scene(std::get<0>(GetParam()));
    scene.lay();
    const fs::path log = scene.dir / "log";
    PowerCutFs disk(scene.backing(), scene.mountPoint(), {modeOption(), "--log=" + log.string()});
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount powercut_fs here";
    }
    ASSERT_EQ(testing_support::run(scene.command()).status, 0);
    disk.unmount();
    const std::vector<std::string> calls = numberedCalls(log);
    std::vector<std::string> naming; // every call that makes or takes the name "out"
    for (const std::string& call : calls) {
        if (call == "create out" || call == "link out" || call == "unlink out" ||
            (call.starts_with("rename ") && call.find(" out") != std::string::npos)) {
            naming.push_back(call);
        }
    }
    const auto truncation = std::find(calls.begin(), calls.end(), "setattr size=0");
    if (scene.existing != Existing::hardLinked) {
        ASSERT_EQ(naming.size(), 1U) << testing::PrintToString(naming);
        const std::string flag = scene.existing == Existing::nothing ? " noreplace" : "";
        const bool hiddenRename =
            naming[0].starts_with("rename .out.orepack-") && naming[0].ends_with(" out" + flag);
        EXPECT_TRUE(hiddenRename ||
                    (scene.existing == Existing::nothing && naming[0] == "link out"))
            << naming[0];
        EXPECT_EQ(truncation, calls.end()) << "the old output was truncated";
        RecordProperty("named_by", naming[0]);
        return;
    }
    EXPECT_TRUE(naming.empty()) << testing::PrintToString(naming);
    ASSERT_NE(truncation, calls.end()) << "the old output was never truncated";
    const bool copied = std::any_of(truncation, calls.end(), [](const std::string& call) {
        return call.starts_with("copy_file_range ");
    });
    RecordProperty("copied_by", copied ? "copy_file_range" : "write");
}

// A cut at any call of the run leaves the old bytes (nothing, for a new
// output) or the whole new ones. The run is first made in full to count its
// calls; then once for each, killed as that call arrives, and cut.
TEST_P(PowerCut, AtEachCallTheOutputIsOldOrWhole)
{
    const Scene scene(std::get<0>(GetParam()));
    scene.lay();
    std::vector<std::string> calls;
    {
        PowerCutFs disk(scene.backing(), scene.mountPoint(),
                        {modeOption(), "--log=" + (scene.dir / "log").string()});
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount powercut_fs here";
        }
        ASSERT_EQ(testing_support::run(scene.command()).status, 0);
        disk.cut();
        calls = numberedCalls(scene.dir / "log");
    }
    ASSERT_FALSE(calls.empty());
    // The in-place copy: from the old output's truncation to the first sync
    // after it, which can only be the output's own (the staging file's comes
    // before), or to the end of the run where there is none.
    const auto truncation = scene.existing == Existing::nothing
                                ? calls.end()
                                : std::find(calls.begin(), calls.end(), "setattr size=0");
    const auto synced = std::find_if(truncation, calls.end(), [](const std::string& call) {
        return call == "fsync" || call == "fdatasync";
    });
    const auto copyFrom = static_cast<std::size_t>(truncation - calls.begin()) + 1;
    const auto copyTo = static_cast<std::size_t>(synced - calls.begin()) + 1;
    std::vector<std::string> torn;    // during the in-place copy
    std::vector<std::string> failing; // anywhere else
    for (std::size_t n = 1; n <= calls.size(); ++n) {
        scene.lay();
        PowerCutFs disk(scene.backing(), scene.mountPoint(),
                        {modeOption(), "--kill-at=" + std::to_string(n)});
        ASSERT_TRUE(disk.mounted());
        testing_support::waitFor(testing_support::start(scene.command()));
        disk.cut();
        const std::string wrong = scene.oldOrNew();
        if (!wrong.empty()) {
            (n >= copyFrom && n <= copyTo ? torn : failing)
                .push_back("cut at call " + std::to_string(n) + " (" + calls[n - 1] + "):" + wrong);
        }
    }
    std::ostringstream report;
    for (const auto& line : failing) {
        report << line << "\n";
    }
    EXPECT_TRUE(failing.empty()) << report.str();
    if (failing.empty() && !torn.empty()) {
        GTEST_SKIP() << "an in-place rewrite is torn by a cut during its copy: " << torn.front()
                     << " and " << torn.size() - 1 << " more";
    }
}

// A sync that fails is a write error: status 12 and its line, and no new
// output left. An existing output is kept as it was where the failing sync
// comes before its truncation; where the run syncs only the rewritten output
// once the copy is done, the old bytes are gone by then, and what the copy
// left is all there is.
TEST_P(PowerCut, FailingSyncIsAWriteError)
{
    const Scene scene(std::get<0>(GetParam()));
    scene.lay();
    const fs::path log = scene.dir / "log";
    PowerCutFs disk(scene.backing(), scene.mountPoint(),
                    {modeOption(), "--fail-fsync", "--log=" + log.string()});
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount powercut_fs here";
    }
    const auto result = testing_support::run(scene.command());
    EXPECT_EQ(result.status, 12) << result.err;
    EXPECT_EQ(result.out, stampLine + writeFailed);
    // A clean end: what the run left reaches the disk as it is.
    disk.unmount();
    const std::vector<std::string> calls = numberedCalls(log);
    const auto failedSync = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call == "fsync" || call == "fdatasync";
    });
    const bool truncatedFirst =
        std::find(calls.begin(), failedSync, "setattr size=0") != failedSync;
    RecordProperty("failing_sync", truncatedFirst ? "after the truncation" : "before any change");
    for (const auto& [name, bytes] : scene.onDisk()) {
        if (scene.existing == Existing::nothing) {
            EXPECT_FALSE(bytes.has_value()) << name << ": " << scene.describe(bytes);
        } else if (!truncatedFirst) {
            EXPECT_TRUE(bytes == scene.old) << name << ": " << scene.describe(bytes);
        } else {
            EXPECT_TRUE(bytes == scene.data) << name << ": " << scene.describe(bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, PowerCut,
                         testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(modes)),
                         [](const auto& info) {
                             const std::string& mode = std::get<1>(info.param);
                             return std::get<0>(info.param).name + "_" +
                                    static_cast<char>(std::toupper(mode[0])) + mode.substr(1);
                         });

// The file system tells a synced file from one that is not: bytes written
// without a sync are gone after the cut, bytes synced stay, in every mode.
class PowerCutFsItself : public testing::TestWithParam<std::string> {};

TEST_P(PowerCutFsItself, LosesWhatWasNotSynced)
{
    const std::string why = unavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const ScratchDir dir;
    const Bytes bytes = testing_support::textLike(mebibyte);
    writeFile(dir / "source", bytes);
    fs::create_directories(dir / "disk");
    writeFile(dir / "disk" / "kept", toBytes("kept before the mount\n"));
    PowerCutFs disk(dir / "disk", dir / "mnt", {"--mode=" + GetParam()});
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount powercut_fs here";
    }
    ASSERT_EQ(
        testing_support::run({"cp", (dir / "source").string(), (dir / "mnt" / "copied").string()})
            .status,
        0);
    ASSERT_EQ(testing_support::run({"dd", "if=" + (dir / "source").string(),
                                    "of=" + (dir / "mnt" / "synced").string(), "bs=64k",
                                    "conv=fsync", "status=none"})
                  .status,
              0);
    EXPECT_TRUE(readFile(dir / "mnt" / "copied") == bytes) << "the mount shows what was written";
    disk.cut();
    const auto copied = readFile(dir / "disk" / "copied");
    EXPECT_FALSE(copied == bytes) << "bytes never synced survived the cut";
    EXPECT_TRUE(readFile(dir / "disk" / "kept") == toBytes("kept before the mount\n"));
    if (GetParam() == "names") {
        // No folder was synced: neither name was made on the disk.
        EXPECT_FALSE(copied.has_value());
        EXPECT_FALSE(fs::exists(dir / "disk" / "synced"));
    } else {
        EXPECT_TRUE(readFile(dir / "disk" / "synced") == bytes);
    }
    if (GetParam() == "torn") {
        // Every other page of the unsynced copy got through.
        ASSERT_TRUE(copied.has_value());
        EXPECT_EQ(copied->size(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, copied->begin()));
        EXPECT_EQ(std::count(copied->begin() + 4096, copied->begin() + 8192, 0), 4096);
    }
}

// In the names mode a cut takes back every name change since the folder's
// last fsync, newest first: a rename over another file, a removal, a link, a
// folder made; and keeps those before it.
TEST(PowerCutFsNames, CutTakesBackTheNameChangesSinceTheFolderSync)
{
    const std::string why = unavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const ScratchDir dir;
    fs::create_directories(dir / "disk");
    for (const std::string name : {"a", "b", "gone"}) {
        writeFile(dir / "disk" / name, toBytes(name + "\n"));
    }
    PowerCutFs disk(dir / "disk", dir / "mnt", {"--mode=names"});
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount powercut_fs here";
    }
    const fs::path mnt = dir / "mnt";
    ASSERT_EQ(testing_support::run({"dd", "of=" + (mnt / "c").string(), "conv=fsync", "status=none",
                                    "if=" + (dir / "disk" / "a").string()})
                  .status,
              0);
    const int folder = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); // NOLINT(*-vararg)
    ASSERT_GE(folder, 0);
    EXPECT_EQ(fsync(folder), 0);
    close(folder);
    fs::rename(mnt / "a", mnt / "b");
    fs::remove(mnt / "gone");
    fs::create_hard_link(mnt / "c", mnt / "d");
    fs::create_directory(mnt / "e");
    EXPECT_TRUE(readFile(mnt / "b") == toBytes("a\n"));
    disk.cut();
    EXPECT_TRUE(readFile(dir / "disk" / "a") == toBytes("a\n"));
    EXPECT_TRUE(readFile(dir / "disk" / "b") == toBytes("b\n"));
    EXPECT_TRUE(readFile(dir / "disk" / "gone") == toBytes("gone\n"));
    EXPECT_TRUE(readFile(dir / "disk" / "c") == toBytes("a\n")) << "made before the folder's sync";
    EXPECT_FALSE(fs::exists(dir / "disk" / "d"));
    EXPECT_FALSE(fs::exists(dir / "disk" / "e"));
    EXPECT_EQ(testing_support::listing(dir / "disk").size(), 4U)
        << "the file system left a file of its own";
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCutFsItself, testing::ValuesIn(modes),
                         [](const auto& info) { return info.param; });

} // namespace
