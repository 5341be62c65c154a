#include "run_program.h"

#include "platform/windows/Windows.h"

#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

#include <windows.h>

namespace testing_support {

namespace {

// Arguments are the program's paths: UTF-8, or WTF-8 for a name with a
// surrogate that has no pair.
std::wstring wide(const std::string& text)
{
    auto units = platform::windows::wide(text);
    if (!units) {
        throw std::runtime_error("neither UTF-8 nor WTF-8: " + text);
    }
    return *std::move(units);
}

// One argument as the C runtime's parser reads it back: quoted when it holds
// blanks or quotes or is empty, with backslashes doubled before a quote.
std::wstring quoted(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text.push_back(character);
    }
    text.append(2 * backslashes, L'\\');
    text.push_back(L'"');
    return text;
}

// Closes the handle it holds when it goes away.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    [[nodiscard]] HANDLE get() const
    {
        return handle_;
    }

private:
    HANDLE handle_;
};

// A handle the started program inherits.
HANDLE inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + utf8Of(path));
    }
    return handle;
}

// The write end of a pipe whose read end is already closed.
HANDLE pipeWithoutReader()
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (CreatePipe(&readEnd, &writeEnd, &attributes, 0) == 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    CloseHandle(readEnd);
    return writeEnd;
}

} // namespace

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& base)
{
    // Tests may run the program from several threads at once.
    static std::mutex guard;
    static std::mt19937_64 random(std::random_device{}() ^ GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t number = 0;
        {
            const std::lock_guard held(guard);
            number = random();
        }
        const auto candidate = base / ("orepack-test-" + std::to_string(number % 1000000000));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}

RunResult run(const std::vector<std::string>& command, const RunOptions& options)
{
    const ScratchDir capture;
    std::wstring commandLine;
    for (const std::string& argument : command) {
        commandLine += (commandLine.empty() ? L"" : L" ") + quoted(wide(argument));
    }

    RunResult result;
    {
        // A closed descriptor is a standard handle the program is not given.
        const auto given = [&options](int descriptor, const auto& open) {
            return options.closedDescriptor == descriptor ? INVALID_HANDLE_VALUE : open();
        };
        const Handle in(given(0, [] { return inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING); }));
        const Handle out(given(1, [&] {
            return options.readerGone
                       ? pipeWithoutReader()
                       : inheritable(capture / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
        }));
        const Handle err(given(
            2, [&] { return inheritable(capture / "stderr", GENERIC_WRITE, CREATE_ALWAYS); }));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.get();
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION process{};
        // Under Wine on a busy machine a start now and then fails for no
        // reason of the program's; a second try tells the two apart.
        constexpr int tries = 3;
        bool started = false;
        for (int attempt = 0; attempt < tries && !started; ++attempt) {
            started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, nullptr, &startup, &process) != 0;
        }
        if (!started) {
            throw std::runtime_error("cannot start " + command.front() + ": error " +
                                     std::to_string(GetLastError()));
        }
        const Handle thread(process.hThread);
        const Handle child(process.hProcess);
        WaitForSingleObject(child.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(child.get(), &code);
        // A crash ends the process with an NTSTATUS error code (0xC...), as
        // a signal does elsewhere; -1 is a program's own status 255.
        result.signaled = code >= 0xC0000000U && code != 0xFFFFFFFFU;
        result.status = static_cast<int>(code & 0xFFU);
    }
    result.out = readText(capture / "stdout");
    result.err = readText(capture / "stderr");
    return result;
}

std::string memoryLimitUnavailable()
{
    return "Windows has no address-space limit for one process (prlimit)";
}

RunResult runOrepackWithMemoryLimit(std::uint64_t /*bytes*/,
                                    const std::vector<std::string>& /*arguments*/)
{
    throw std::logic_error("Windows has no address-space limit for one process");
}

} // namespace testing_support
