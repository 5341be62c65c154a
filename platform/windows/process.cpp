#include "platform/Process.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Signals.h"
#include "platform/windows/Windows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

// The C runtime's own parse of the UTF-16 command line: the one that gives
// wmain its arguments when a program is built with -municode.
extern "C" {
struct StartupInfo {
    int newMode;
};
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's name
__declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                                 int expandWildcards, StartupInfo* startup);
}

// The process on Windows: standard streams, arguments, lines, time.
namespace platform {

using namespace windows;

void prepareProcess()
{
    // The C runtime keeps descriptors 0 to 2 for the standard streams even
    // when the process was started without them, so no file can take their
    // place. Lines end in "\n" alone, as on other systems, rather than in the
    // "\r\n" a text-mode stream writes. Windows has no SIGPIPE: a write to a
    // pipe whose reader went away just fails.
    if (const int descriptor = _fileno(stdout); descriptor >= 0) {
        _setmode(descriptor, _O_BINARY);
    }
}

// Windows' large pages need a privilege (SeLockMemoryPrivilege) that users
// lack: an ordinary allocation.
std::uint8_t* allocateWindow(std::size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by freeWindow
    return static_cast<std::uint8_t*>(std::malloc(size));
}

void freeWindow(std::uint8_t* window, std::size_t /*size*/)
{
    std::free(window); // NOLINT(cppcoreguidelines-no-malloc): pairs with allocateWindow
}

std::vector<std::string> arguments(int argc, char* argv[]) // NOLINT(*-avoid-c-arrays)
{
    // `argv` is in the ANSI code page, which cannot hold every name a path
    // may have; the command line in UTF-16 can. It is read by the C runtime,
    // as for wmain, rather than by shell32's CommandLineToArgvW: a program
    // that loads shell32 (and with it user32) is no longer told of a logoff
    // or shutdown by its console handler.
    int count = 0;
    wchar_t** wideArguments = nullptr;
    wchar_t** environment = nullptr;
    StartupInfo startup{};
    if (__wgetmainargs(&count, &wideArguments, &environment, 0, &startup) < 0 ||
        wideArguments == nullptr || count != argc) {
        return {argv, argv + argc};
    }
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        result.push_back(utf8(wideArguments[i])); // NOLINT(*-pointer-arithmetic)
    }
    return result;
}

namespace {

// Writes `text` to a console, in pieces the console takes. Whether it took
// any: once it has, the rest is not to be written elsewhere.
bool writeConsole(HANDLE console, std::wstring_view text)
{
    constexpr std::size_t largestPiece = 8192; // older consoles refuse more
    bool took = false;
    while (!text.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min(text.size(), largestPiece));
        if (WriteConsoleW(console, text.data(), piece, &written, nullptr) == 0 || written == 0) {
            break;
        }
        took = true;
        text.remove_prefix(written);
    }
    return took;
}

} // namespace

void printLine(std::string_view line)
{
    std::string text(line);
    text += '\n';
    // A console shows bytes in its code page, which is seldom UTF-8: it is
    // given UTF-16 instead. A file or pipe gets the UTF-8 bytes, as on other
    // systems.
    const HANDLE output = handleOf(stdout);
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) != 0) {
        std::fflush(stdout);
        if (const auto units = wide(text); units && writeConsole(output, *units)) {
            return;
        }
    }
    const std::string shown = shownAsUtf8(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

std::string utcText(std::time_t time, const char* pattern)
{
    std::tm calendar{};
    gmtime_s(&calendar, &time);
    // The system's C runtime knows neither %F nor %T: spelt out here.
    std::string expanded;
    for (const char* at = pattern; *at != '\0'; ++at) {
        if (at[0] == '%' && (at[1] == 'F' || at[1] == 'T')) {
            expanded += at[1] == 'F' ? "%Y-%m-%d" : "%H:%M:%S";
            ++at;
        } else {
            expanded += *at;
        }
    }
    std::array<char, 64> text{};
    return {text.data(), std::strftime(text.data(), text.size(), expanded.c_str(), &calendar)};
}

} // namespace platform
