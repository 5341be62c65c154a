#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/windows/Windows.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include <windows.h>

// Paths and files on Windows: UTF-16 names, long paths, opening with
// retries, identity, and what an output path names.
namespace platform {

namespace windows {

namespace {

// The leading byte's share of the code point, and the fewest bytes that
// code points need, by the length of their UTF-8 sequence.
constexpr std::array<unsigned, 5> leadBits = {0, 0x7FU, 0x1FU, 0x0FU, 0x07U};
constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
constexpr char32_t largest = 0x10FFFF;
constexpr char32_t beyondUnits = 0x10000; // code points needing a pair of units
constexpr char32_t replacement = 0xFFFD;

std::size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80U) {
        return 1;
    }
    if (lead >= 0xC2U && lead <= 0xDFU) {
        return 2;
    }
    if (lead >= 0xE0U && lead <= 0xEFU) {
        return 3;
    }
    if (lead >= 0xF0U && lead <= 0xF4U) {
        return 4;
    }
    return 0;
}

// The code point that starts `text` and the bytes it takes; none for a
// sequence that is cut short, spelt longer than it must be, or beyond
// Unicode.
std::optional<std::pair<char32_t, std::size_t>> firstCodePoint(std::string_view text)
{
    const std::size_t length = sequenceLength(static_cast<unsigned char>(text.front()));
    if (length == 0 || length > text.size()) {
        return std::nullopt;
    }
    char32_t code = static_cast<unsigned char>(text.front()) & leadBits.at(length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0U) != 0x80U) {
            return std::nullopt;
        }
        code = code << 6U | (next & 0x3FU);
    }
    if (code < smallest.at(length) || code > largest) {
        return std::nullopt;
    }
    return std::pair{code, length};
}

void appendUtf8(std::string& text, char32_t code)
{
    const auto byte = [&text](char32_t bits) { text.push_back(static_cast<char>(bits)); };
    if (code < smallest[2]) {
        byte(code);
    } else if (code < smallest[3]) {
        byte(0xC0U | code >> 6U);
        byte(0x80U | (code & 0x3FU));
    } else if (code < smallest[4]) {
        byte(0xE0U | code >> 12U);
        byte(0x80U | (code >> 6U & 0x3FU));
        byte(0x80U | (code & 0x3FU));
    } else {
        byte(0xF0U | code >> 18U);
        byte(0x80U | (code >> 12U & 0x3FU));
        byte(0x80U | (code >> 6U & 0x3FU));
        byte(0x80U | (code & 0x3FU));
    }
}

bool isSurrogate(char32_t code)
{
    return code >= 0xD800 && code <= 0xDFFF;
}

} // namespace

std::optional<std::wstring> wide(std::string_view text)
{
    std::wstring units;
    units.reserve(text.size());
    while (!text.empty()) {
        const auto first = firstCodePoint(text);
        // A pair of surrogates has one spelling, the four bytes of the code
        // point it stands for, so that a name has only one.
        if (!first ||
            (IS_LOW_SURROGATE(first->first) && !units.empty() && IS_HIGH_SURROGATE(units.back()))) {
            errno = EINVAL;
            return std::nullopt;
        }
        const auto [code, length] = *first;
        if (code < beyondUnits) {
            units.push_back(static_cast<wchar_t>(code));
        } else {
            const char32_t offset = code - beyondUnits;
            units.push_back(static_cast<wchar_t>(0xD800U | offset >> 10U));
            units.push_back(static_cast<wchar_t>(0xDC00U | (offset & 0x3FFU)));
        }
        text.remove_prefix(length);
    }
    return units;
}

std::string utf8(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() && IS_LOW_SURROGATE(text[i + 1])) {
            code = beyondUnits + ((code - 0xD800U) << 10U) + (text[i + 1] - 0xDC00U);
            ++i;
        }
        appendUtf8(bytes, code);
    }
    return bytes;
}

std::string shownAsUtf8(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const auto first = firstCodePoint(text);
        if (!first) {
            shown.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        appendUtf8(shown, isSurrogate(first->first) ? replacement : first->first);
        text.remove_prefix(first->second);
    }
    return shown;
}

std::wstring fullPathOf(const std::wstring& path)
{
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return {};
    }
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    full.resize(written < length ? written : 0);
    return full;
}

std::wstring systemPath(const std::wstring& path)
{
    constexpr std::wstring_view verbatim = LR"(\\?\)";
    if (path.starts_with(verbatim) || isDevicePath(path)) {
        return path;
    }
    // Below MAX_PATH less the 12 characters a folder must keep for a name,
    // as LLVM's widenPath and Rust's maybe_verbatim reckon it, every system
    // takes the path as it is.
    constexpr std::size_t longPath = MAX_PATH - 12;
    const std::wstring full = fullPathOf(path);
    if (full.size() < longPath || isDevicePath(full)) {
        return path;
    }
    // A verbatim path is not resolved again, so it must be full already,
    // with backslashes only, as GetFullPathNameW gives it.
    if (full.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + full.substr(2);
    }
    return std::wstring(verbatim) + full;
}

std::wstring finalPathOf(HANDLE handle, DWORD form)
{
    // Room for the longest path there is: not every system says how long
    // the path is when it does not fit (Wine answers beyond MAX_PATH with
    // nothing).
    constexpr std::size_t longestPath = 32768;
    std::wstring path(longestPath, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), form);
    path.resize(length < path.size() ? length : 0);
    return path;
}

std::pair<std::wstring, std::wstring> splitPath(const std::wstring& full)
{
    const auto separator = full.find_last_of(L"\\/");
    const std::size_t nameStart = separator == std::wstring::npos ? 0 : separator + 1;
    return {full.substr(0, nameStart), full.substr(nameStart)};
}

bool isDevicePath(const std::wstring& full)
{
    return full.starts_with(LR"(\\.\)");
}

HANDLE handleOf(int descriptor)
{
    // The C runtime keeps handles as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

HANDLE handleOf(std::FILE* stream)
{
    return handleOf(_fileno(stream));
}

// FileDispositionInfoEx (Windows 10 1709 and later) with POSIX semantics
// takes the name away as soon as our handle closes, even while a scanner or
// indexer still holds the file open, so a leftover name never blocks the
// next run. Older systems, file systems without it (FAT and exFAT among
// them) and Wine refuse it, and then the legacy FileDispositionInfo, which
// every Windows has, sets or clears the mark instead. Clearing tries the two
// in the same order, so a mark is cleared the way it was set.
bool markForDeletion(HANDLE handle, bool remove)
{
    // MinGW's headers declare this class only for a newer _WIN32_WINNT than
    // the program is built for; the system fixes its value, the one after
    // FileIdExtdDirectoryRestartInfo.
    static_assert(FileIdExtdDirectoryRestartInfo == 20);
    constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX extended{};
    extended.Flags = remove ? FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
                            : FILE_DISPOSITION_FLAG_DO_NOT_DELETE;
    if (SetFileInformationByHandle(handle, fileDispositionInfoEx, &extended, sizeof extended) !=
        0) {
        return true;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

int descriptorOn(HANDLE handle, int flags)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): as the C runtime keeps it
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (descriptor < 0) {
        const int error = errno;
        markForDeletion(handle, true);
        CloseHandle(handle);
        errno = error;
    }
    return descriptor;
}

std::optional<FileIdentity> identityOf(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FileIdentity identity;
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
        identity.serial = id.VolumeSerialNumber;
        std::memcpy(identity.id.data(), std::data(id.FileId.Identifier), identity.id.size());
    } else {
        // Systems before Windows 8 and file systems that give no 128-bit id.
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(handle, &information) == 0) {
            return std::nullopt;
        }
        identity.serial = information.dwVolumeSerialNumber;
        const std::uint64_t index = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32U |
                                    information.nFileIndexLow;
        std::memcpy(identity.id.data(), &index, sizeof index);
    }
    constexpr std::wstring_view volumePrefix = LR"(\\?\Volume{)";
    if (const std::wstring path = finalPathOf(handle, VOLUME_NAME_GUID);
        path.starts_with(volumePrefix)) {
        identity.volume = path.substr(0, path.find(L'\\', volumePrefix.size()) + 1);
    }
    return identity;
}

void markIfStillNamed(const std::wstring& path, HANDLE opened)
{
    // Attributes alone, which the identity asks for and no sharing refuses.
    const HANDLE named =
        CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto openedIdentity = identityOf(opened);
    const bool same = openedIdentity && openedIdentity == identityOf(named);
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
    }
    if (same) {
        markForDeletion(opened, true);
    }
}

bool isStreamName(const std::wstring& full)
{
    return !isDevicePath(full) && splitPath(full).second.find(L':') != std::wstring::npos;
}

bool Retries::again(DWORD error, bool accessDeniedToo)
{
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                      (accessDeniedToo && error == ERROR_ACCESS_DENIED);
    // 1, 2, 4 ... 128 ms, then 250 ms at a time: 1.5 s in all.
    constexpr int doublings = 8;
    constexpr int attempts = 13;
    constexpr DWORD longestWait = 250;
    if (!held || attempt_ >= attempts) {
        return false;
    }
    Sleep(attempt_ < doublings ? DWORD{1} << static_cast<unsigned>(attempt_) : longestWait);
    ++attempt_;
    return true;
}

} // namespace windows

using namespace windows;

namespace {

// Opens an existing file as it is: an open that truncates (CREATE_ALWAYS,
// TRUNCATE_EXISTING) is refused for a hidden or system file, so the caller
// cuts it short by hand. -1, with errno and _doserrno set, on failure.
int openExisting(const std::wstring& path)
{
    _doserrno = 0;
    return _wopen(path.c_str(), _O_WRONLY | _O_BINARY);
}

// The NUL device by what it is, however the path spelt it ("nul", "NUL.txt",
// "C:\dir\nul"): the device its full path names is \Device\Null.
bool isNullDevice(const std::wstring& full)
{
    const std::wstring device = full.substr(4); // after "\\.\"
    std::wstring target(MAX_PATH, L'\0');
    const DWORD length =
        QueryDosDeviceW(device.c_str(), target.data(), static_cast<DWORD>(target.size()));
    // Up to the first null: the answer holds one or more names, each ended
    // by a null.
    const auto same = [](const wchar_t* text, const wchar_t* expected) {
        return CompareStringOrdinal(text, -1, expected, -1, TRUE) == CSTR_EQUAL;
    };
    return (length > 0 && same(target.c_str(), LR"(\Device\Null)")) || same(device.c_str(), L"NUL");
}

} // namespace

std::FILE* openForReading(const char* path)
{
    const auto name = wide(path);
    if (!name) {
        return nullptr;
    }
    const std::wstring system = systemPath(*name);
    for (Retries retries;;) {
        _doserrno = 0;
        std::FILE* stream = _wfopen(system.c_str(), L"rb");
        if (stream != nullptr || !retries.again(_doserrno)) {
            return stream;
        }
    }
}

int openForWriting(const char* path, bool& created)
{
    created = false;
    const auto name = wide(path);
    if (!name) {
        return -1;
    }
    // A stream of a file ("out:stream") would make the file too, which a
    // failed run could not take away again.
    if (isStreamName(fullPathOf(*name))) {
        errno = EINVAL;
        return -1;
    }
    const std::wstring system = systemPath(*name);
    // A file that goes between the two opens is made after all, a few times.
    int vanished = 0;
    constexpr int mostVanished = 3;
    for (Retries retries;;) {
        // CREATE_NEW first, to know whether this run made the file; DELETE
        // access so that unname can take it away again.
        const HANDLE handle =
            CreateFileW(system.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            created = true;
            return descriptorOn(handle, _O_WRONLY | _O_BINARY);
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            const int descriptor = openExisting(system);
            if (descriptor >= 0) {
                return descriptor;
            }
            if ((errno == ENOENT && ++vanished < mostVanished) || retries.again(_doserrno)) {
                continue;
            }
            return -1;
        }
        if (retries.again(error)) {
            continue;
        }
        // Refused for another reason: the C runtime's own exclusive open
        // tries once more and sets errno to why it cannot. A file it makes
        // is this run's all the same.
        const int descriptor = _wopen(system.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL,
                                      _S_IREAD | _S_IWRITE);
        created = descriptor >= 0;
        return descriptor;
    }
}

int openToRead(const std::string& path)
{
    const auto name = wide(path);
    return name ? _wopen(systemPath(*name).c_str(), _O_RDONLY | _O_BINARY) : -1;
}

bool closeFile(int file)
{
    return _close(file) == 0;
}

bool seek(std::FILE* stream, std::int64_t offset, int origin)
{
    return _fseeki64(stream, offset, origin) == 0;
}

std::int64_t tell(std::FILE* stream)
{
    return _ftelli64(stream);
}

// A symbolic link is followed to the file it leads to. One that leads
// nowhere counts as a new output at the link's own path: Windows keeps
// symbolic links for administrators and developers, and reading where one
// leads takes a reparse-point parser of its own.
OutputTarget examineOutput(const char* path)
{
    const auto name = wide(path);
    if (!name) {
        return {OutputTarget::Kind::absent, path}; // the open says why
    }
    const std::wstring full = fullPathOf(*name);
    if (isDevicePath(full)) {
        return {isNullDevice(full) ? OutputTarget::Kind::nullDevice : OutputTarget::Kind::special,
                path};
    }
    // A stream of a file is refused when opened; as a new output nothing is
    // staged for it before that.
    if (isStreamName(full)) {
        return {OutputTarget::Kind::absent, path};
    }
    const std::wstring system = systemPath(*name);
    const HANDLE handle = CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    bool onDisk = true;
    if (handle != INVALID_HANDLE_VALUE) {
        onDisk = GetFileType(handle) == FILE_TYPE_DISK;
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileInformationByHandle(handle, &information) != 0) {
            attributes = information.dwFileAttributes;
        }
        CloseHandle(handle);
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        attributes = GetFileAttributesW(system.c_str());
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {OutputTarget::Kind::absent, path};
    }
    const bool regular = onDisk && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return {regular ? OutputTarget::Kind::regular : OutputTarget::Kind::special, path};
}

std::optional<Place> placeOf(const std::string& path)
{
    const auto name = wide(path);
    const std::wstring full = name ? fullPathOf(*name) : std::wstring();
    if (full.empty() || isStreamName(full)) {
        return std::nullopt;
    }
    auto [folder, outputName] = splitPath(full);
    if (isDevicePath(full)) {
        folder.clear();
    }
    return Place{utf8(folder), utf8(outputName)};
}

std::string pathIn(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (!path.empty() && !path.ends_with('\\') && !path.ends_with('/')) {
        path += '\\';
    }
    path += name;
    return path;
}

NameLimit longestName()
{
    constexpr std::size_t utf16Units = 255;
    return {utf16Units, true};
}

} // namespace platform
