#include "Platform.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

namespace platform {

namespace {

// The program's paths are UTF-8; the system's wide functions take UTF-16.
// None when `utf8` is not UTF-8, with errno set.
std::optional<std::wstring> wide(const char* utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (length <= 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text.data(), length);
    text.pop_back(); // the terminating null, which the string holds anyway
    return text;
}

std::string utf8(const wchar_t* text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), length, nullptr, nullptr);
    bytes.pop_back();
    return bytes;
}

HANDLE handleOf(std::FILE* stream)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime keeps handles as integers
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// Removes the file open on `handle` once the last handle to it is closed.
// The handle needs DELETE access.
void deleteOnClose(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// A stream on a handle CreateFileW made, which it then owns. Null with errno
// set, the file removed and the handle closed, when there is none.
std::FILE* writingStreamOn(HANDLE handle)
{
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        const int error = errno;
        deleteOnClose(handle);
        CloseHandle(handle);
        errno = error;
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) {
        const int error = errno;
        deleteOnClose(handle);
        _close(descriptor);
        errno = error;
    }
    return stream;
}

struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;

    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &information) == 0) {
        return std::nullopt;
    }
    return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                        information.nFileIndexLow};
}

} // namespace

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

std::vector<std::string> arguments(int argc, char* argv[]) // NOLINT(*-avoid-c-arrays)
{
    // `argv` is in the ANSI code page, which cannot hold every name a path
    // may have; the command line in UTF-16 can. It is used when it holds the
    // same number of arguments, that is, when `argv` is the process's own.
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wideArguments(
        CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
    if (wideArguments == nullptr || count != argc) {
        return {argv, argv + argc};
    }
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        result.push_back(utf8(wideArguments.get()[i]));
    }
    return result;
}

std::FILE* openForReading(const char* path)
{
    const auto name = wide(path);
    return name ? _wfopen(name->c_str(), L"rb") : nullptr;
}

std::FILE* openForWriting(const char* path, bool& created)
{
    created = false;
    const auto name = wide(path);
    if (!name) {
        return nullptr;
    }
    // CREATE_NEW first, to know whether this run made the file; DELETE
    // access so that removeIfStillNamed can take it away again.
    const HANDLE handle =
        CreateFileW(name->c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        created = true;
        return writingStreamOn(handle);
    }
    // The file exists, or cannot be made: the C runtime's own open then
    // truncates it, or sets errno to the reason it cannot.
    return _wfopen(name->c_str(), L"wb");
}

void removeIfStillNamed(const char* path, std::FILE* stream)
{
    const auto name = wide(path);
    if (!name) {
        return;
    }
    const HANDLE opened = handleOf(stream);
    // The name itself, not what a link there leads to, as lstat sees it.
    const HANDLE named = CreateFileW(
        name->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto openedIdentity = identityOf(opened);
    const bool same = openedIdentity && openedIdentity == identityOf(named);
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
    }
    // The stream is still open: the file goes when the caller closes it.
    if (same) {
        deleteOnClose(opened);
    }
}

bool seek(std::FILE* stream, std::int64_t offset, int origin)
{
    return _fseeki64(stream, offset, origin) == 0;
}

std::int64_t tell(std::FILE* stream)
{
    return _ftelli64(stream);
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

// Here no unnamed file is ever ready: the output is kept in memory until it
// is verified, and only then written to its path.
UnnamedFile::UnnamedFile(const char* /*outputPath*/, std::uint64_t size) : size_(size) {}

UnnamedFile::~UnnamedFile() = default;

bool UnnamedFile::ready() const
{
    return false;
}

bool UnnamedFile::write(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*bytes*/)
{
    return false;
}

void UnnamedFile::release(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

bool UnnamedFile::link(const char* /*outputPath*/)
{
    return false;
}

bool UnnamedFile::copyTo(std::FILE* /*stream*/)
{
    return false;
}

} // namespace platform
