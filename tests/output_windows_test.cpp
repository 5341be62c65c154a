// What the output path and its folder hold after a run on Windows: a new
// output appears whole and visible or not at all, a lone existing one is
// replaced in one rename with its attributes and security and any other is
// rewritten in place, a device stays a device, a killed run leaves the
// folder as it was, and a large output is not held in memory. The platform
// primitives underneath are checked on their own in
// windows_primitives_test.cpp.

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
#include <sddl.h>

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

// A console of the test's own, which the runs it starts share, so that it
// can send them Ctrl+C: under Wine a program started from a script has none,
// and on Windows a Ctrl+C on the console the tests were started from would
// reach everything on it. The test itself ignores the Ctrl+C, and keeps
// its standard handles.
class OwnConsole {
public:
    OwnConsole()
    {
        const auto original = standardHandles();
        FreeConsole();
        made_ = AllocConsole() != 0;
        console_ = standardHandles();
        setStandardHandles(original);
        // Started with Ctrl+C ignored, the runs would ignore it too.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(ignoreCtrlC, TRUE);
    }
    ~OwnConsole()
    {
        SetConsoleCtrlHandler(ignoreCtrlC, FALSE);
        // FreeConsole closes the standard handles that AllocConsole made.
        const auto original = standardHandles();
        setStandardHandles(console_);
        FreeConsole();
        setStandardHandles(original);
    }
    OwnConsole(const OwnConsole&) = delete;
    OwnConsole& operator=(const OwnConsole&) = delete;
    OwnConsole(OwnConsole&&) = delete;
    OwnConsole& operator=(OwnConsole&&) = delete;

    [[nodiscard]] bool made() const
    {
        return made_;
    }

    // To every process on the console, this one too: ERROR_SUCCESS, or why
    // it could not be sent.
    static DWORD sendCtrlC()
    {
        return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0 ? ERROR_SUCCESS : GetLastError();
    }

private:
    using Handles = std::array<HANDLE, 3>;
    static constexpr std::array<DWORD, 3> standard = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                                      STD_ERROR_HANDLE};

    static Handles standardHandles()
    {
        Handles handles{};
        for (std::size_t i = 0; i < standard.size(); ++i) {
            handles.at(i) = GetStdHandle(standard.at(i));
        }
        return handles;
    }
    static void setStandardHandles(const Handles& handles)
    {
        for (std::size_t i = 0; i < standard.size(); ++i) {
            SetStdHandle(standard.at(i), handles.at(i));
        }
    }
    static BOOL WINAPI ignoreCtrlC(DWORD event)
    {
        return event == CTRL_C_EVENT ? TRUE : FALSE;
    }

    bool made_ = false;
    Handles console_{};
};

// The status of a process that Ctrl+C ended: STATUS_CONTROL_C_EXIT, but 0
// under Wine, whose handler of last resort ends a process with 0.
DWORD ctrlCExitCode()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return wine ? 0 : STATUS_CONTROL_C_EXIT;
}

std::optional<std::uint64_t> sizeOf(const fs::path& path)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) == 0) {
        return std::nullopt;
    }
    return std::uint64_t{attributes.nFileSizeHigh} << 32U | attributes.nFileSizeLow;
}

// Ctrl+C while the output is decoded ends the run at once, with the existing
// output as it was; while the output is rewritten, from its truncation on, it
// waits until the output holds all its new bytes. The output is large, so
// that the copy outlasts the time Ctrl+C takes to arrive.
TEST(OutputOnWindows, CtrlCEndsARunButWaitsForARewrittenOutputToBeWhole)
{
    const ScratchDir dir;
    const Bytes data = textLike(256U << 20U);
    packer::Options fast;
    fast.level = 1;
    writeFile(dir / "in", packer::pack(data, fast));
    fs::create_directory(dir / "outputs");
    const fs::path output = dir / "outputs" / "out";
    const OwnConsole console;
    ASSERT_TRUE(console.made()) << "no console could be made";

    struct Case {
        std::string name;
        std::function<bool()> moment;
        const Bytes& left;
    };
    const std::vector<Case> cases = {
        {"while decoding", [&dir] { return holdsAStagingFile(dir / "outputs"); }, previous},
        {"while rewriting", [&output] { return sizeOf(output) != previous.size(); }, data},
    };
    for (const Case& c : cases) {
        writeFile(output, previous);
        StartedRun run(dir / "in", output);
        const bool caught = run.watchFor(c.moment);
        const DWORD error = caught ? OwnConsole::sendCtrlC() : ERROR_SUCCESS;
        run.watchFor([] { return false; });
        ASSERT_TRUE(caught) << c.name << ": the run ended before that moment";
        ASSERT_EQ(error, DWORD{ERROR_SUCCESS}) << c.name << ": Ctrl+C could not be sent";
        EXPECT_EQ(run.exitCode(), ctrlCExitCode()) << c.name;
        EXPECT_TRUE(readFile(output) == c.left)
            << c.name << ": the output was left neither old nor new";
        EXPECT_EQ(listing(dir / "outputs"),
                  std::set<std::string>{"out " + std::to_string(c.left.size())})
            << c.name;
    }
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

// ---------------------------------------------------------------------------
// The null device, however the path spells it, takes the bytes as they are
// verified: nothing is staged for it, not even in the temporary folder.

class NullDevice : public testing::TestWithParam<std::string> {};

TEST_P(NullDevice, NothingIsStagedAnywhere)
{
    const ScratchDir dir;
    const ScratchDir temporary;
    packer::Options fast;
    fast.level = 0;
    writeFile(dir / "in", packer::pack(slowToDecode(8U << 20U), fast));
    fs::create_directory(dir / "outputs");
    const TemporaryFolder redirected(temporary.path());
    const std::string spelling = GetParam();
    const fs::path output = spelling == "folder" ? dir / "outputs" / "nul" : fs::path(spelling);

    StartedRun run(dir / "in", output);
    const bool staged = run.watchFor(
        [&] { return holdsAStagingFile(temporary.path()) || holdsAStagingFile(dir / "outputs"); });
    run.watchFor([] { return false; });
    EXPECT_FALSE(staged) << "a staging file was made";
    EXPECT_EQ(run.exitCode(), 0U);
    EXPECT_EQ(listing(dir / "outputs"), std::set<std::string>{});
    EXPECT_EQ(listing(temporary.path()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Spellings, NullDevice, testing::Values("NUL", "nul", "NUL.txt", "folder"),
                         [](const auto& info) {
                             return info.param == "NUL.txt" ? std::string("NULtxt") : info.param;
                         });

// ---------------------------------------------------------------------------
// Paths beyond MAX_PATH. The test makes and reads its own files through the
// "\\?\" form, which every Windows takes; the program is given the plain
// path, as a user types it.

fs::path verbatim(const fs::path& path)
{
    return fs::path(LR"(\\?\)" + fs::absolute(path).wstring());
}

// The names in a folder with their sizes, as listing() gives them, read
// with the system's own calls, which take the "\\?\" form.
std::set<std::string> verbatimListing(const fs::path& folder)
{
    std::set<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((verbatim(folder) / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot list " + utf8Of(folder));
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            const std::uint64_t size =
                static_cast<std::uint64_t>(found.nFileSizeHigh) << 32U | found.nFileSizeLow;
            names.insert(utf8Of(name) + " " + std::to_string(size));
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

// A folder under `base` whose full path is about `length` characters long.
fs::path deepFolder(const fs::path& base, std::size_t length)
{
    fs::path folder = base;
    while (folder.wstring().size() + 60 < length) {
        folder /= std::wstring(50, L'd');
        CreateDirectoryW(verbatim(folder).c_str(), nullptr);
    }
    const std::size_t rest = length - folder.wstring().size() - 1;
    folder /= std::wstring(rest, L'e');
    CreateDirectoryW(verbatim(folder).c_str(), nullptr);
    return folder;
}

struct LongPathCase {
    std::string name;
    std::size_t length; // of the output's full path
    bool existing;
};

void PrintTo(const LongPathCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongPath : public testing::TestWithParam<LongPathCase> {};

TEST_P(LongPath, OutputIsWrittenAndNothingIsLeft)
{
    const LongPathCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    const fs::path folder = deepFolder(dir.path(), c.length - 4);
    const fs::path out = folder / "out";
    ASSERT_EQ(out.wstring().size(), c.length);
    if (c.existing) {
        writeFile(verbatim(out), previous);
    }

    const RunResult result = unpack(dir / "in", out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(verbatim(out)) == sample) << "the output differs";
    EXPECT_EQ(verbatimListing(folder),
              std::set<std::string>{"out " + std::to_string(sample.size())});
}

// Around 250 characters the staging name, longer than the output's, is the
// first to pass MAX_PATH; beyond 260 the output's own path does.
INSTANTIATE_TEST_SUITE_P(Lengths, LongPath,
                         testing::Values(LongPathCase{"New250", 250, false},
                                         LongPathCase{"New300", 300, false},
                                         LongPathCase{"Existing300", 300, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A lone existing output of the user's own is replaced: a new file, with the
// old one's marks (an open that truncates, CREATE_ALWAYS, refuses hidden and
// system files, so no way of writing may open them so) and its security
// descriptor as it was, inherited entries and all.

// The owner, group and access list of `path`, spelt as SDDL.
std::wstring securityOf(const fs::path& path)
{
    constexpr SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetFileSecurityW(path.c_str(), parts, nullptr, 0, &size);
    std::vector<std::uint8_t> descriptor(size);
    wchar_t* text = nullptr;
    if (size == 0 || GetFileSecurityW(path.c_str(), parts, descriptor.data(), size, &size) == 0 ||
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                             parts, &text, nullptr) == 0) {
        throw std::runtime_error("cannot read the security of " + utf8Of(path));
    }
    std::wstring spelt(text);
    LocalFree(text);
    return spelt;
}

void setSecurity(const fs::path& path, const std::wstring& sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0) {
        throw std::runtime_error("bad SDDL");
    }
    const BOOL set = SetFileSecurityW(path.c_str(),
                                      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                          DACL_SECURITY_INFORMATION,
                                      descriptor);
    LocalFree(descriptor);
    if (set == 0) {
        throw std::runtime_error("cannot set the security of " + utf8Of(path));
    }
}

struct ReplacedCase {
    std::string name;
    DWORD attributes = 0;
    // The access list, as SDDL, given to the old output; empty for the one
    // it was made with.
    std::wstring access;
};

void PrintTo(const ReplacedCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoneOutput : public testing::TestWithParam<ReplacedCase> {};

TEST_P(LoneOutput, IsReplacedAndKeepsItsMarksAndSecurity)
{
    const ReplacedCase& c = GetParam();
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    writeFile(dir / "out", previous);
    if (!c.access.empty()) {
        // The owner and group as they are, and the access list asked for.
        const std::wstring own = securityOf(dir / "out");
        setSecurity(dir / "out", own.substr(0, own.find(L"D:")) + c.access);
        if (!securityOf(dir / "out").ends_with(c.access)) {
            GTEST_SKIP() << "this system keeps no access list it is given (Wine makes one from "
                            "the Unix mode)";
        }
    }
    ASSERT_NE(SetFileAttributesW((dir / "out").c_str(), c.attributes), 0);
    const std::wstring security = securityOf(dir / "out");
    const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const std::uint64_t before = fileIndex(dir / "out");

    const RunResult result = unpack(dir / "in", dir / "out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(readFile(dir / "out") == sample) << "the output differs";
    EXPECT_NE(fileIndex(dir / "out"), before) << "the output was rewritten, not replaced";
    EXPECT_EQ(GetFileAttributesW((dir / "out").c_str()) & marks, c.attributes & marks);
    EXPECT_EQ(securityOf(dir / "out"), security);
    const std::set<std::string> expected = {
        "in " + std::to_string(fs::file_size(dir / "in")),
        "out " + std::to_string(sample.size()),
    };
    EXPECT_EQ(listing(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, LoneOutput,
    testing::Values(
        ReplacedCase{"Plain", FILE_ATTRIBUTE_NORMAL, L""},
        ReplacedCase{"Hidden", FILE_ATTRIBUTE_HIDDEN, L""},
        ReplacedCase{"System", FILE_ATTRIBUTE_SYSTEM, L""},
        ReplacedCase{"HiddenSystem", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, L""},
        // Protected: nothing inherited from the folder.
        ReplacedCase{"ProtectedAccessList", FILE_ATTRIBUTE_NORMAL, L"D:P(A;;FA;;;OW)(A;;FR;;;WD)"},
        // An entry marked inherited that the folder does not give: kept as
        // it was, not worked out again from the folder.
        ReplacedCase{"InheritedEntry", FILE_ATTRIBUTE_NORMAL, L"D:(A;;FA;;;OW)(A;ID;FR;;;BU)"}),
    [](const auto& info) { return info.param.name; });

// An output that cannot be replaced is rewritten in place, and stays the
// same file: one another process holds open (Windows renames over no open
// file), and one owned by another user, which the replacement could not be.
TEST(ExistingOutputOnWindows, HeldOpenIsRewrittenInPlace)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    writeFile(dir / "out", previous);
    const std::uint64_t before = fileIndex(dir / "out");
    const HANDLE held =
        CreateFileW((dir / "out").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const RunResult result = unpack(dir / "in", dir / "out");
    CloseHandle(held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(dir / "out") == sample) << "the output differs";
    EXPECT_EQ(fileIndex(dir / "out"), before) << "the output was replaced";
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(isStagingName(entry.path())) << utf8Of(entry.path()) << " was left";
    }
}

TEST(ExistingOutputOnWindows, AnotherOwnersIsRewrittenInPlace)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    writeFile(dir / "out", previous);
    // The builtin Administrators group, which no test runs as (an
    // administrator's files are owned by it: skip there).
    const std::wstring own = securityOf(dir / "out");
    if (own.starts_with(L"O:BA")) {
        GTEST_SKIP() << "files made here are owned by the Administrators group";
    }
    setSecurity(dir / "out", L"O:BA" + own.substr(own.find(L"G:")));
    if (!securityOf(dir / "out").starts_with(L"O:BA")) {
        GTEST_SKIP() << "this system keeps no owner it is given (Wine makes one from the Unix "
                        "owner)";
    }
    const std::uint64_t before = fileIndex(dir / "out");

    const RunResult result = unpack(dir / "in", dir / "out");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(dir / "out") == sample) << "the output differs";
    EXPECT_EQ(fileIndex(dir / "out"), before) << "the output was replaced";
    EXPECT_TRUE(securityOf(dir / "out").starts_with(L"O:BA"));
}

// ---------------------------------------------------------------------------
// Names with a lone surrogate (windows_primitives_test.cpp checks their
// UTF-8 itself): one is neither taken for the name with U+FFFD in its place,
// which may be another file, nor shown as anything but UTF-8.
const std::string loneSurrogate = "\xED\xA0\x80"; // U+D800, as the program spells it

TEST(OutputOnWindows, NameWithALoneSurrogateNamesNoOtherFile)
{
    const ScratchDir dir;
    writeFile(fs::path(dir.path().wstring() + L"\\in\xFFFD"), packer::pack(sample));

    const RunResult result = testing_support::runOrepack(
        {"--decompress", utf8Of(dir / "in") + loneSurrogate, utf8Of(dir / "out")});
    if (fs::exists(fs::path(dir.path().wstring() + L"\\in\xD800"))) {
        GTEST_SKIP() << "this system takes the one name for the other";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Failed to open file at " + utf8Of(dir / "in") +
                              "\xEF\xBF\xBD: No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(OutputOnWindows, NameWithALoneSurrogateIsMadeAsGiven)
{
    const ScratchDir dir;
    const fs::path out(dir.path().wstring() + L"\\out\xD800");
    const HANDLE probe = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "this file system's names cannot hold a lone surrogate (Wine's cannot)";
    }
    CloseHandle(probe);
    writeFile(dir / "in", packer::pack(sample));

    const RunResult result = testing_support::runOrepack(
        {"--decompress", utf8Of(dir / "in"), utf8Of(dir / "out") + loneSurrogate});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(out) == sample) << "no output under the name given";
    EXPECT_FALSE(fs::exists(fs::path(dir.path().wstring() + L"\\out\xFFFD")));
}

// ---------------------------------------------------------------------------
// A stream of a file ("out:stream"): refused when opened, with nothing made
// or staged for it, whether the file exists or not.

TEST(OutputOnWindows, StreamOfAFileIsRefusedAndLeavesNothing)
{
    for (const bool fileExists : {false, true}) {
        const ScratchDir dir;
        writeFile(dir / "in", packer::pack(sample));
        if (fileExists) {
            writeFile(dir / "out", previous);
        }
        const auto before = listing(dir.path());
        const std::string stream = utf8Of(dir / "out") + ":stream";

        const RunResult result =
            testing_support::runOrepack({"--decompress", utf8Of(dir / "in"), stream});
        EXPECT_EQ(result.status, 11) << "file exists " << fileExists;
        EXPECT_EQ(result.out,
                  stampLine + "Failed to open file at " + stream + ": Invalid argument\n");
        EXPECT_EQ(listing(dir.path()), before) << "file exists " << fileExists;
        if (fileExists) {
            EXPECT_EQ(readFile(dir / "out"), previous);
        }
    }
}

// ---------------------------------------------------------------------------
// An input another process holds open without sharing, as a virus scanner
// does with a file just downloaded: a moment's hold is waited out, a longer
// one ends the run as any refused open does.

// Opens `path` with no sharing until release() or the end.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot hold " + utf8Of(path));
        }
    }
    ~HeldFile()
    {
        release();
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    HeldFile(HeldFile&&) = delete;
    HeldFile& operator=(HeldFile&&) = delete;

    void release()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE handle_;
};

TEST(OutputOnWindows, InputHeldForAMomentIsWaitedFor)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    HeldFile held(dir / "in");
    std::thread releaser([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held.release();
    });

    const RunResult result = unpack(dir / "in", dir / "out");
    releaser.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_TRUE(readFile(dir / "out") == sample) << "the output differs";
}

// Runs that meet on one output put their bytes there one after another,
// each holding the output from its open to its close: each ends 0 and the
// output holds exactly one run's bytes. The output has a second name, so
// that every run rewrites it in place.
TEST(OutputOnWindows, ConcurrentRunsLeaveOneRunsBytesWhole)
{
    constexpr std::size_t runs = 4;
    constexpr std::size_t size = 32U << 20U;
    constexpr std::size_t shift = 4099;
    const ScratchDir dir;
    const Bytes text = textLike(size + runs * shift);
    std::vector<Bytes> outputs;
    for (std::size_t run = 0; run < runs; ++run) {
        const auto from = text.begin() + static_cast<std::ptrdiff_t>(run * shift);
        outputs.emplace_back(from, from + static_cast<std::ptrdiff_t>(size));
        writeFile(dir / ("in" + std::to_string(run)), packer::pack(outputs.back(), {.level = 1}));
    }
    writeFile(dir / "out", previous);
    std::filesystem::create_hard_link(dir / "out", dir / "second-name");
    std::vector<std::thread> started;
    std::vector<int> statuses(runs, -1);
    for (std::size_t run = 0; run < runs; ++run) {
        started.emplace_back([&dir, &statuses, run] {
            statuses[run] = unpack(dir / ("in" + std::to_string(run)), dir / "out").status;
        });
    }
    for (std::thread& thread : started) {
        thread.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(runs, 0));
    const auto left = readFile(dir / "out");
    ASSERT_TRUE(left);
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), *left), 1)
        << "the output holds no one run's bytes";
    EXPECT_TRUE(readFile(dir / "second-name") == left);
}

TEST(OutputOnWindows, InputHeldThroughoutFailsAsBefore)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    const HeldFile held(dir / "in");

    const RunResult result = unpack(dir / "in", dir / "out");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Failed to open file at " + utf8Of(dir / "in") + ": Permission denied\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

} // namespace

namespace {

// A hidden staging file left by a run the system could not clean up after
// (a power cut, a crash of the system) goes with the next run over the same
// output; one a live run holds (opened sharing nothing, as the program
// opens its own), another output's and a user's file that only looks like
// one are left. (That a file not marked
// hidden is left too cannot be seen under Wine, which shows every name
// starting with a dot as hidden.)
TEST(LeftoverOnWindows, IsRemovedOnlyWhenNoRunHoldsIt)
{
    const ScratchDir dir;
    writeFile(dir / "in", packer::pack(sample));
    const fs::path abandoned = dir / ".out.orepack-Ab3dE9";
    const fs::path held = dir / ".out.orepack-Zz9zz0";
    const fs::path another = dir / ".other.orepack-Ab3dE9";
    const fs::path users = dir / ".orepack-config";
    for (const fs::path& path : {abandoned, held, another, users}) {
        writeFile(path, previous);
        ASSERT_NE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN), 0);
    }
    const HANDLE live = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    const RunResult result = unpack(dir / "in", dir / "out");
    CloseHandle(live);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, stampLine);
    EXPECT_EQ(readFile(dir / "out"), sample);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(another));
    EXPECT_TRUE(fs::exists(users));
}

} // namespace
