// What the output path and its folder hold after a run on Windows: a new
// output appears whole and visible or not at all, an existing one is
// rewritten in place, a device stays a device, a killed run leaves the
// folder as it was, and a large output is not held in memory.

#include "packer.h"
#include "run_program.h"
#include "test_data.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <psapi.h>

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::slowToDecode;
using testing_support::textLike;
using testing_support::toBytes;
using testing_support::utf8Of;
using testing_support::writeFile;

const std::string stampLine = "Timestamp: 2020-09-13 12:26:40\n";
const Bytes sample = toBytes("bytes for the output path, bytes for the output path\n");
const Bytes previous = toBytes("previous output, longer than the new one will be, by far\n");

// Text with a stretch of zeros inside and at its end, which the staging file
// leaves as holes and which must read back as zeros all the same.
Bytes withZeroStretches()
{
    constexpr std::size_t stretch = 3U << 20U;
    Bytes data = sample;
    data.resize(data.size() + stretch, 0);
    data.insert(data.end(), sample.begin(), sample.end());
    data.resize(data.size() + stretch, 0);
    return data;
}

// Every name in `dir` with its size, so that a leftover or a changed file
// shows. Hidden names are listed too.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(utf8Of(entry.path().filename()) + " " +
                     std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
    }
    return names;
}

bool isStagingName(const fs::path& path)
{
    const std::string name = utf8Of(path.filename());
    return name.starts_with(".") && name.find(".orepack-") != std::string::npos;
}

// The file's identity on its volume: a file rewritten in place keeps it.
std::uint64_t fileIndex(const fs::path& path)
{
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
    if (!known) {
        throw std::runtime_error("cannot read the identity of " + utf8Of(path));
    }
    return static_cast<std::uint64_t>(information.nFileIndexHigh) << 32U |
           information.nFileIndexLow;
}

RunResult unpack(const fs::path& input, const fs::path& output)
{
    return testing_support::runOrepack({"--decompress", utf8Of(input), utf8Of(output)});
}

// ---------------------------------------------------------------------------
// New and existing outputs.

struct DataCase {
    std::string name;
    Bytes data;
};

void PrintTo(const DataCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputOnWindows : public testing::TestWithParam<DataCase> {};

TEST_P(OutputOnWindows, NewOutputAppearsWholeVisibleAndAlone)
{
    const Bytes& data = GetParam().data;
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(data));

    const RunResult result = unpack(dir / "in", dir / "out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(dir / "out") == data) << "the output differs";
    EXPECT_EQ(GetFileAttributesW((dir / "out").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U)
        << "the output kept the staging file's hidden attribute";
    const std::set<std::string> expected = {
        "in " + std::to_string(fs::file_size(dir / "in")),
        "out " + std::to_string(data.size()),
    };
    EXPECT_EQ(listing(dir.path()), expected);
}

TEST_P(OutputOnWindows, ExistingOutputKeepsItsIdentityAndLinks)
{
    const Bytes& data = GetParam().data;
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(data));
    writeFile(dir / "out", previous);
    fs::create_hard_link(dir / "out", dir / "second-link");
    const std::uint64_t before = fileIndex(dir / "out");

    const RunResult result = unpack(dir / "in", dir / "out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_EQ(fileIndex(dir / "out"), before) << "the output was replaced, not rewritten";
    EXPECT_EQ(fileIndex(dir / "second-link"), before);
    EXPECT_TRUE(readFile(dir / "second-link") == data) << "the other link sees other bytes";
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(isStagingName(entry.path())) << utf8Of(entry.path()) << " was left";
    }
}

INSTANTIATE_TEST_SUITE_P(Data, OutputOnWindows,
                         testing::Values(DataCase{"Text", sample},
                                         DataCase{"ZeroStretches", withZeroStretches()}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A device: the bytes are staged in the temporary folder, which is left as
// it was, and the device is written, never replaced.

// Points the temporary folder of the programs started meanwhile elsewhere.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& folder)
    {
        std::array<wchar_t, MAX_PATH + 1> value{};
        const DWORD length = GetEnvironmentVariableW(L"TMP", value.data(), value.size());
        if (length > 0 && length < value.size()) {
            previous_ = std::wstring(value.data(), length);
        }
        SetEnvironmentVariableW(L"TMP", folder.c_str());
    }
    ~TemporaryFolder()
    {
        SetEnvironmentVariableW(L"TMP", previous_ ? previous_->c_str() : nullptr);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    TemporaryFolder(TemporaryFolder&&) = delete;
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;

private:
    std::optional<std::wstring> previous_;
};

TEST(OutputOnWindows, NulStaysADeviceAndTheTemporaryFolderEmpty)
{
    const ScratchDir dir;
    const ScratchDir temporary;
    writeFile(dir / "in", packer::pack(withZeroStretches()));
    const TemporaryFolder redirected(temporary.path());

    const RunResult result =
        testing_support::runOrepack({"--decompress", utf8Of(dir / "in"), "NUL"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_EQ(listing(temporary.path()), std::set<std::string>{});
    EXPECT_FALSE(fs::is_regular_file(fs::current_path() / "NUL")) << "a file named NUL was made";
}

// ---------------------------------------------------------------------------
// Runs watched while they work.

// orepack started with its standard output thrown away, ended by itself or
// by kill(), as taskkill /F ends a process.
class StartedRun {
public:
    StartedRun(const fs::path& input, const fs::path& output)
    {
        std::wstring command = L"\"" + fs::path(OREPACK_BINARY).wstring() + L"\" --decompress \"" +
                               input.wstring() + L"\" \"" + output.wstring() + L"\"";
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        nul_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul_;
        startup.hStdOutput = nul_;
        startup.hStdError = nul_;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process) == 0) {
            CloseHandle(nul_);
            throw std::runtime_error("cannot start orepack");
        }
        CloseHandle(process.hThread);
        process_ = process.hProcess;
    }
    ~StartedRun()
    {
        kill();
        CloseHandle(process_);
        CloseHandle(nul_);
    }
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;
    StartedRun(StartedRun&&) = delete;
    StartedRun& operator=(StartedRun&&) = delete;

    [[nodiscard]] bool running() const
    {
        return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    }

    void kill()
    {
        if (running()) {
            constexpr UINT killedStatus = 9;
            TerminateProcess(process_, killedStatus);
        }
        WaitForSingleObject(process_, INFINITE);
    }

    // After the run ended.
    [[nodiscard]] DWORD exitCode() const
    {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    // The largest working set so far; zero once the process has ended, where
    // the system keeps no figure of it (Wine).
    [[nodiscard]] std::size_t peakMemory() const
    {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (GetProcessMemoryInfo(process_, &counters, sizeof counters) == 0) {
            return 0;
        }
        return counters.PeakWorkingSetSize;
    }

    // Checks `seen` until it holds or the run ends; whether it held.
    bool watchFor(const std::function<bool()>& seen) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (seen()) {
                return true;
            }
            if (!running()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    HANDLE nul_ = INVALID_HANDLE_VALUE;
    HANDLE process_ = nullptr;
};

bool holdsAStagingFile(const fs::path& dir)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (isStagingName(entry.path())) {
            return true;
        }
    }
    return false;
}

TEST(OutputOnWindows, KilledRunLeavesTheFolderAsItWas)
{
    const ScratchDir dir;
    packer::Options fast;
    fast.level = 0;
    writeFile(dir / "in", packer::pack(slowToDecode(8U << 20U), fast));
    fs::create_directory(dir / "outputs");
    writeFile(dir / "outputs" / "existing", previous);
    const auto before = listing(dir / "outputs");

    for (const std::string name : {"new", "existing"}) {
        StartedRun run(dir / "in", dir / "outputs" / name);
        const bool caught = run.watchFor([&dir] { return holdsAStagingFile(dir / "outputs"); });
        run.kill();
        EXPECT_TRUE(caught) << name << ": never saw the run's staging file";
        EXPECT_EQ(run.exitCode(), 9U) << name << ": the run ended before it was killed";
        EXPECT_EQ(listing(dir / "outputs"), before) << name;
        EXPECT_EQ(readFile(dir / "outputs" / "existing"), previous) << name;
    }
}

// The staging file takes the output's name only while nothing has it: a
// file made there meanwhile is rewritten in place, never replaced.
TEST(OutputOnWindows, NameTakenMeanwhileIsRewrittenInPlace)
{
    const ScratchDir dir;
    const Bytes data = slowToDecode(8U << 20U);
    packer::Options fast;
    fast.level = 0;
    writeFile(dir / "in", packer::pack(data, fast));
    fs::create_directory(dir / "outputs");

    StartedRun run(dir / "in", dir / "outputs" / "out");
    const bool caught = run.watchFor([&dir] { return holdsAStagingFile(dir / "outputs"); });
    writeFile(dir / "outputs" / "out", previous);
    const std::uint64_t appeared = fileIndex(dir / "outputs" / "out");
    run.watchFor([] { return false; });
    ASSERT_TRUE(caught) << "never saw the run's staging file";
    EXPECT_EQ(run.exitCode(), 0U);
    EXPECT_EQ(fileIndex(dir / "outputs" / "out"), appeared)
        << "the file made meanwhile was replaced";
    EXPECT_TRUE(readFile(dir / "outputs" / "out") == data) << "the output differs";
    EXPECT_FALSE(holdsAStagingFile(dir / "outputs"));
}

// A generous bound: far below the output's size, far above what the window
// and the program need (bench/run measures the peak itself).
TEST(OutputOnWindows, LargeOutputIsNotHeldInMemory)
{
    constexpr std::size_t outputSize = 64U << 20U;
    const ScratchDir dir;
    const Bytes data = textLike(outputSize);
    packer::Options fast;
    fast.level = 1;
    writeFile(dir / "in", packer::pack(data, fast));

    StartedRun run(dir / "in", dir / "out");
    std::size_t peak = 0;
    run.watchFor([&run, &peak] {
        peak = std::max(peak, run.peakMemory());
        return false;
    });
    run.kill();
    peak = std::max(peak, run.peakMemory());
    EXPECT_EQ(run.exitCode(), 0U);
    EXPECT_TRUE(readFile(dir / "out") == data) << "the output differs";
    ASSERT_GT(peak, 0U) << "the run ended before its memory could be read";
    EXPECT_LT(peak, outputSize / 2) << "peak working set " << (peak >> 20U) << " MiB";
}

} // namespace
