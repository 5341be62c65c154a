#include "Platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <windows.h>

#include <shellapi.h>
#include <winioctl.h>

namespace platform {

namespace {

// Bytes copied from the staging file before its room for them is given back,
// so the copy needs about this much room beyond the output.
constexpr std::uint64_t copyPiece = 1U << 20U;
// Copies go through a buffer of this size; a block of it that is all zeros
// is left out, so it stays a hole.
constexpr std::size_t copyBlock = 1U << 16U;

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

HANDLE handleOf(int descriptor)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime keeps handles as integers
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

HANDLE handleOf(std::FILE* stream)
{
    return handleOf(_fileno(stream));
}

// With `remove`, the file goes once the last handle to it is closed, by
// whatever end the process comes to; without, that mark is taken away again.
// The handle needs DELETE access.
bool markForDeletion(HANDLE handle, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// A C runtime descriptor that owns `handle` from now on; -1, with the file
// marked for deletion and the handle closed, when there is none.
int descriptorOn(HANDLE handle, int flags)
{
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (descriptor < 0) {
        const int error = errno;
        markForDeletion(handle, true);
        CloseHandle(handle);
        errno = error;
    }
    return descriptor;
}

std::FILE* writingStreamOn(int descriptor)
{
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) {
        const int error = errno;
        markForDeletion(handleOf(descriptor), true);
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

// Marks the file open on `opened` for deletion if the name `path` itself
// (not what a link there leads to, as lstat sees it) still leads to it.
void markIfStillNamed(const std::wstring& path, HANDLE opened)
{
    const HANDLE named = CreateFileW(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto openedIdentity = identityOf(opened);
    const bool same = openedIdentity && openedIdentity == identityOf(named);
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
    }
    if (same) {
        markForDeletion(opened, true);
    }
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

// A full path's folder, with its final separator, and the name in it.
std::pair<std::wstring, std::wstring> splitPath(const std::wstring& full)
{
    const auto separator = full.find_last_of(L"\\/");
    const std::size_t nameStart = separator == std::wstring::npos ? 0 : separator + 1;
    return {full.substr(0, nameStart), full.substr(nameStart)};
}

// "\\.\NUL", "\\.\pipe\name", "\\.\COM1": devices, which a full path of a
// reserved name such as "NUL" turns into. They are never opened to look at
// them, since opening a named pipe takes up one of its connections.
bool isDevicePath(const std::wstring& full)
{
    return full.starts_with(LR"(\\.\)");
}

// A file made exclusively, with a hidden name that says what it is,
// ".<name>.orepack-XXXXXX", that no one else may open while this handle
// lives. INVALID_HANDLE_VALUE when none can be made.
HANDLE hiddenFileIn(const std::wstring& folder, const std::wstring& outputName, DWORD flags,
                    std::wstring& path)
{
    constexpr std::size_t longestName = 255; // UTF-16 units in one name
    constexpr std::size_t suffixLength = 16; // ".", ".orepack-XXXXXX"
    std::wstring name = outputName.substr(0, longestName - suffixLength);
    if (!name.empty() && IS_HIGH_SURROGATE(name.back())) {
        name.pop_back(); // half a character
    }
    constexpr std::wstring_view letters =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int suffixLetters = 6;
    constexpr int attempts = 100;
    std::random_device random;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        path = folder + L"." + name + L".orepack-";
        for (int i = 0; i < suffixLetters; ++i) {
            path += letters[random() % letters.size()];
        }
        const HANDLE handle =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return handle;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    path.clear();
    return INVALID_HANDLE_VALUE;
}

bool setLength(HANDLE handle, std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Lets the file keep holes where nothing is written, where the file system
// can (NTFS, ReFS; not FAT). Elsewhere the system fills any gap with zeros.
bool makeSparse(HANDLE handle)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) !=
           0;
}

bool isSparse(HANDLE handle)
{
    FILE_BASIC_INFO basic{};
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
           (basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

bool setHidden(HANDLE handle, bool hidden)
{
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        return false;
    }
    basic.FileAttributes = hidden ? basic.FileAttributes | FILE_ATTRIBUTE_HIDDEN
                                  : basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN};
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    // Times of zero are left as they are.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Bytes a caller may still write in `folder`'s volume, quotas counted.
std::optional<std::uint64_t> freeSpaceIn(const std::wstring& folder)
{
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &available, nullptr,
                            nullptr) == 0) {
        return std::nullopt;
    }
    return available.QuadPart;
}

std::wstring folderOf(HANDLE handle)
{
    std::array<wchar_t, MAX_PATH> small{};
    std::wstring path;
    DWORD length =
        GetFinalPathNameByHandleW(handle, small.data(), static_cast<DWORD>(small.size()), 0);
    if (length >= small.size()) {
        path.resize(length);
        length = GetFinalPathNameByHandleW(handle, path.data(), length, 0);
        path.resize(length < path.size() ? length : 0);
    } else {
        path.assign(small.data(), length);
    }
    return path.empty() ? path : splitPath(path).first;
}

std::optional<DWORD> volumeOf(HANDLE handle)
{
    DWORD serial = 0;
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ==
        0) {
        return std::nullopt;
    }
    return serial;
}

std::optional<std::uint64_t> allocatedSize(HANDLE handle)
{
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
}

OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    return position;
}

// Writes `bytes` at `offset`; a pipe or device, which has no offsets, takes
// them in order.
bool writeAt(HANDLE handle, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t largestCall = 1U << 30U;
    while (!bytes.empty()) {
        OVERLAPPED position = at(offset);
        DWORD written = 0;
        const auto length = static_cast<DWORD>(std::min(bytes.size(), largestCall));
        if (WriteFile(handle, bytes.data(), length, &written, &position) == 0 || written == 0) {
            return false;
        }
        bytes = bytes.subspan(written);
        offset += written;
    }
    return true;
}

// Fills `bytes` from `offset`; past the end of the file they read as zeros.
bool readAt(HANDLE handle, std::uint64_t offset, std::span<std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        OVERLAPPED position = at(offset);
        DWORD got = 0;
        if (ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &got, &position) ==
            0) {
            if (GetLastError() != ERROR_HANDLE_EOF) {
                return false;
            }
            got = 0;
        }
        if (got == 0) {
            std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
            return true;
        }
        bytes = bytes.subspan(got);
        offset += got;
    }
    return true;
}

bool isAllZero(std::span<const std::uint8_t> bytes)
{
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Copies the bytes from `offset` to the same offsets of `to`, leaving out
// blocks of zeros: a file that keeps holes keeps them there, and any other
// file is filled with zeros by the system.
bool copyData(HANDLE from, std::uint64_t offset, std::uint64_t length, HANDLE to)
{
    std::array<std::uint8_t, copyBlock> buffer{};
    for (std::uint64_t done = 0; done < length;) {
        const auto block =
            std::span(buffer).first(std::min<std::uint64_t>(length - done, copyBlock));
        if (!readAt(from, offset + done, block)) {
            return false;
        }
        if (!isAllZero(block) && !writeAt(to, offset + done, block)) {
            return false;
        }
        done += block.size();
    }
    return true;
}

// Writes every byte, zeros too, in order, to a device or pipe.
bool streamAll(HANDLE from, std::uint64_t size, HANDLE to)
{
    std::array<std::uint8_t, copyBlock> buffer{};
    for (std::uint64_t done = 0; done < size;) {
        const auto block = std::span(buffer).first(std::min<std::uint64_t>(size - done, copyBlock));
        if (!readAt(from, done, block) || !writeAt(to, done, block)) {
            return false;
        }
        done += block.size();
    }
    return true;
}

// How the copy into an existing file gives back the staging file's room.
enum class GivingBack {
    // Each piece is freed once copied (a sparse staging file, NTFS).
    release,
    // The pieces are copied from the last one down, and the staging file is
    // cut short behind each: where the system releases no range of a file
    // (Wine refuses FSCTL_SET_ZERO_DATA) but the output keeps holes, so the
    // pieces written ahead of the rest take no room for what lies before.
    truncation,
    // Another volume, whose room the copy does not take; or a file system
    // with no holes (FAT), where the whole staging file stays until the end.
    none,
};

// Whether room the one file gives back is room for the other. Where the
// system names no volume (Wine on tmpfs), files in one folder share one all
// the same.
bool onOneVolume(HANDLE one, HANDLE other)
{
    const auto volume = volumeOf(one);
    if (volume && volume == volumeOf(other)) {
        return true;
    }
    const std::wstring folder = folderOf(one);
    return !folder.empty() && folder == folderOf(other);
}

GivingBack givingBack(HANDLE staging, HANDLE output)
{
    if (!onOneVolume(staging, output)) {
        return GivingBack::none;
    }
    if (isSparse(staging)) {
        return GivingBack::release;
    }
    return makeSparse(output) ? GivingBack::truncation : GivingBack::none;
}

// Gives the file the name `path` without replacing anything there, and
// shows it: the hidden attribute goes with the staging name.
StagingFile::Named showUnder(HANDLE handle, const std::wstring& path)
{
    using Named = StagingFile::Named;
    if (!setHidden(handle, false)) {
        return Named::failed;
    }
    const std::size_t nameBytes = path.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes +
                                     sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data()); // NOLINT(*-reinterpret-cast)
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, path.c_str(), nameBytes);
    SetLastError(ERROR_SUCCESS);
    if (SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size())) != 0) {
        return Named::done;
    }
    const DWORD error = GetLastError();
    setHidden(handle, true);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Named::taken
                                                                       : Named::failed;
}

// What the console's control handler marks for deletion. The handler runs
// on a thread of its own, so this is guarded; it is the program's one piece
// outside any function.
struct PendingRemoval {
    std::mutex guard;
    std::wstring path;
    HANDLE file = nullptr; // a handle of the removal's own, with DELETE access
};

PendingRemoval& pendingRemoval()
{
    static PendingRemoval pending;
    return pending;
}

// Ctrl+C, Ctrl+Break, a closed console, a logoff or a shutdown: the file is
// marked, and the next handler, the system's, ends the process as it would
// have, which closes the file and so removes it.
BOOL WINAPI removeAndEnd(DWORD /*event*/)
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        markIfStillNamed(pending.path, pending.file);
    }
    return FALSE;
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

std::FILE* openForWriting(const char* path, bool truncate, bool& created)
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
        return writingStreamOn(descriptorOn(handle, _O_WRONLY | _O_BINARY));
    }
    // The file exists, or cannot be made: the C runtime's own open then
    // opens it, or sets errno to the reason it cannot.
    const int flags = _O_WRONLY | _O_BINARY | _O_CREAT | (truncate ? _O_TRUNC : 0);
    return writingStreamOn(_wopen(name->c_str(), flags, _S_IREAD | _S_IWRITE));
}

void removeIfStillNamed(const char* path, std::FILE* stream)
{
    // The stream is still open: the file goes when the caller closes it.
    if (const auto name = wide(path)) {
        markIfStillNamed(*name, handleOf(stream));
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
    if (isDevicePath(fullPathOf(*name))) {
        return {OutputTarget::Kind::special, path};
    }
    const HANDLE handle = CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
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
        attributes = GetFileAttributesW(name->c_str());
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return {OutputTarget::Kind::absent, path};
    }
    const bool regular = onDisk && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return {regular ? OutputTarget::Kind::regular : OutputTarget::Kind::special, path};
}

// Here the staging file always has a name, hidden, in the output's folder
// where it can: Windows makes no file without one. It is marked for deletion
// from the start, so the system removes it however the process ends, killed
// too; a new output clears the mark just before it takes the output's name.
// `descriptor_` is a C runtime descriptor over the file's handle, `name_`
// the staging name of a new output until it is published.
StagingFile::StagingFile(const std::string& path, std::uint64_t size, Purpose purpose) : size_(size)
{
    const auto name = wide(path.c_str());
    const std::wstring full = name ? fullPathOf(*name) : std::wstring();
    if (full.empty()) {
        return;
    }
    const auto [folder, outputName] = splitPath(full);
    if (purpose == Purpose::newOutput) {
        std::wstring staging;
        const HANDLE handle = hiddenFileIn(folder, outputName, 0, staging);
        if (handle == INVALID_HANDLE_VALUE) {
            return;
        }
        // Marked at once: only a process killed between these two calls
        // leaves the file behind.
        if (!markForDeletion(handle, true)) {
            CloseHandle(handle);
            DeleteFileW(staging.c_str());
            return;
        }
        makeSparse(handle);
        setLength(handle, size);
        descriptor_ = descriptorOn(handle, _O_RDWR | _O_BINARY);
        if (descriptor_ >= 0) {
            name_ = utf8(staging.c_str());
        }
        return;
    }
    // The first place with room for the whole output; failing that, the
    // first place at all, for an output with holes may still fit. A device
    // has no folder of its own to stage in.
    std::vector<std::wstring> places;
    if (!isDevicePath(full)) {
        places.push_back(folder);
    }
    std::array<wchar_t, MAX_PATH + 1> temporary{};
    if (const DWORD length = GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
        length > 0 && length < temporary.size()) {
        places.emplace_back(temporary.data(), length);
    }
    for (const std::wstring& place : places) {
        std::wstring staging;
        const HANDLE handle = hiddenFileIn(place, outputName, FILE_FLAG_DELETE_ON_CLOSE, staging);
        if (handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        const auto space = freeSpaceIn(place);
        const bool room = !space || *space >= size;
        if (descriptor_ >= 0 && !room) {
            CloseHandle(handle);
            continue;
        }
        makeSparse(handle);
        setLength(handle, size);
        discard();
        descriptor_ = descriptorOn(handle, _O_RDWR | _O_BINARY);
        if (room) {
            return;
        }
    }
}

StagingFile::~StagingFile()
{
    discard();
}

// Closing the last handle removes the file unless it was published.
void StagingFile::discard()
{
    if (descriptor_ >= 0) {
        _close(descriptor_);
        descriptor_ = -1;
    }
    name_.clear();
}

bool StagingFile::ready() const
{
    return descriptor_ >= 0;
}

bool StagingFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    written_ += bytes.size();
    return writeAt(handleOf(descriptor_), offset, bytes);
}

// Only a sparse file gives room back; any other would have the zeros written.
void StagingFile::release(std::uint64_t offset, std::uint64_t length)
{
    const HANDLE handle = handleOf(descriptor_);
    if (length == 0 || !isSparse(handle)) {
        return;
    }
    FILE_ZERO_DATA_INFORMATION range{};
    range.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned,
                    nullptr);
}

StagingFile::Named StagingFile::name(const std::string& path)
{
    const HANDLE handle = handleOf(descriptor_);
    const auto target = wide(path.c_str());
    const std::wstring full = target ? fullPathOf(*target) : std::wstring();
    if (name_.empty() || full.empty() || !setLength(handle, size_) ||
        !markForDeletion(handle, false)) {
        return Named::failed;
    }
    const Named named = showUnder(handle, full);
    if (named == Named::done) {
        name_.clear();
    } else {
        markForDeletion(handle, true);
    }
    return named;
}

bool StagingFile::copyInto(std::FILE* stream)
{
    if (std::fflush(stream) != 0) {
        return false;
    }
    const HANDLE from = handleOf(descriptor_);
    const HANDLE to = handleOf(stream);
    if (GetFileType(to) != FILE_TYPE_DISK) {
        return streamAll(from, size_, to);
    }
    // Truncated only once the bytes are known to fit in what it frees.
    const GivingBack way = givingBack(from, to);
    const auto space = freeSpaceIn(folderOf(to));
    const auto freed = allocatedSize(to);
    if (space && freed) {
        const std::uint64_t needed =
            way == GivingBack::none ? written_ : std::min(written_, copyPiece);
        if (needed > *space + *freed) {
            return false;
        }
    }
    if (!setLength(to, 0)) {
        return false;
    }
    if (written_ < size_) {
        makeSparse(to); // zeros stay holes
    }
    const std::uint64_t pieces = (size_ + copyPiece - 1) / copyPiece;
    for (std::uint64_t i = 0; i < pieces; ++i) {
        const std::uint64_t piece = way == GivingBack::truncation ? pieces - 1 - i : i;
        const std::uint64_t start = piece * copyPiece;
        const std::uint64_t length = std::min(copyPiece, size_ - start);
        if (!copyData(from, start, length, to)) {
            return false;
        }
        if (way == GivingBack::truncation) {
            setLength(from, start);
        } else if (way == GivingBack::release) {
            release(start, length);
        }
    }
    return setLength(to, size_);
}

// Windows has no signals. Ctrl+C and its kin end a console program through
// a control handler, which here marks a new output being filled in place
// for deletion before the system's handler ends the process. A process
// killed outright (TerminateProcess, taskkill /F) runs no handler: like
// SIGKILL, it leaves that file half written. Staging files need none of
// this: they carry their mark for deletion all along.
RemovalOnSignal::RemovalOnSignal(const std::string& path, std::FILE* stream)
{
    const auto name = wide(path.c_str());
    HANDLE own = nullptr;
    if (!name || DuplicateHandle(GetCurrentProcess(), handleOf(stream), GetCurrentProcess(), &own,
                                 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return;
    }
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    pending.path = *name;
    pending.file = own;
    SetConsoleCtrlHandler(removeAndEnd, TRUE);
}

RemovalOnSignal::~RemovalOnSignal()
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        SetConsoleCtrlHandler(removeAndEnd, FALSE);
        CloseHandle(pending.file);
        pending.file = nullptr;
    }
}

// Console control events come on a thread of their own, not to this one.
void leaveEndingSignalsToMainThread() {}

} // namespace platform
