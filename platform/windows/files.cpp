#include "platform/FileSystem.h"

#include "Bytes.h"
#include "platform/Path.h"
#include "platform/windows/Windows.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <windows.h>

#include <winioctl.h>
#include <winternl.h>

// The primitives a staging file is made of, on Windows. Windows makes no
// file without a name: a staging file has a hidden one, and is marked for
// deletion from the start, so the system removes it however the process
// ends, killed too; a new output clears the mark just before it takes the
// output's name.
namespace platform {

using namespace windows;

namespace {

bool exists(DWORD error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// Whether a refused CREATE_NEW met a file that is still there but about to
// go (its deletion waits for another handle to close): NTFS then answers
// "Access denied" rather than "exists", and another name will do.
bool deletionPending(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() == ERROR_ACCESS_DENIED;
}

bool setLength(HANDLE handle, std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Lets a file that never becomes an output keep holes where nothing is
// written, where the file system can (NTFS, ReFS; not FAT). An output never
// gets the mark: it stays with the file, and Windows refuses to mount a
// sparse disk image, for one.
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

// A function of a system library that not every Windows has, as the type it
// has; null where it is missing.
template <typename Function> Function systemFunction(const wchar_t* library, const char* name)
{
    const HMODULE module = GetModuleHandleW(library);
    const FARPROC found = module == nullptr ? nullptr : GetProcAddress(module, name);
    // Through the generic function type, which the compiler allows to stand
    // for any other.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

struct VolumeRoom {
    std::uint64_t free = 0; // bytes a caller may still write, quotas counted
    // The unit the volume hands out; where it cannot be read, a unit larger
    // than any FAT, exFAT or NTFS volume formatted with Windows' defaults.
    std::uint64_t cluster = 1U << 20U;
};

// The room of the volume that holds `handle`'s file, asked through the
// handle itself: no path is needed, so a volume without a letter or a path
// beyond what GetFinalPathNameByHandleW gives (Wine stops at MAX_PATH) is
// asked all the same.
std::optional<VolumeRoom> roomThroughHandle(HANDLE handle)
{
    struct FullSize { // FILE_FS_FULL_SIZE_INFORMATION
        LARGE_INTEGER totalUnits;
        LARGE_INTEGER callerAvailableUnits; // quotas counted
        LARGE_INTEGER actualAvailableUnits;
        ULONG sectorsPerUnit;
        ULONG bytesPerSector;
    };
    using Query = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FS_INFORMATION_CLASS);
    const auto query = systemFunction<Query>(L"ntdll.dll", "NtQueryVolumeInformationFile");
    if (query == nullptr) {
        return std::nullopt;
    }
    IO_STATUS_BLOCK status{};
    FullSize size{};
    if (query(handle, &status, &size, sizeof size, FileFsFullSizeInformation) < 0 ||
        size.callerAvailableUnits.QuadPart < 0) {
        return std::nullopt;
    }
    VolumeRoom room;
    room.cluster = std::uint64_t{size.sectorsPerUnit} * size.bytesPerSector;
    if (room.cluster == 0) {
        return std::nullopt;
    }
    room.free = static_cast<std::uint64_t>(size.callerAvailableUnits.QuadPart) * room.cluster;
    return room;
}

// The room of the volume that holds `handle`'s file, asked of that volume
// and never of the current drive. None when the system cannot tell.
std::optional<VolumeRoom> roomFor(HANDLE handle)
{
    if (const auto room = roomThroughHandle(handle)) {
        return room;
    }
    std::wstring place;
    std::wstring root;
    if (const std::wstring guidPath = finalPathOf(handle, VOLUME_NAME_GUID); !guidPath.empty()) {
        root = guidPath.substr(0, guidPath.find(L'\\', 4) + 1);
        place = root;
    } else if (const std::wstring path = finalPathOf(handle, VOLUME_NAME_DOS); !path.empty()) {
        // Any folder of a volume answers for the volume.
        place = splitPath(path).first;
        root.resize(place.size() + 1);
        if (GetVolumePathNameW(place.c_str(), root.data(), static_cast<DWORD>(root.size())) == 0) {
            root.clear();
        }
        root.resize(std::wcslen(root.c_str()));
    }
    ULARGE_INTEGER available{};
    if (place.empty() || GetDiskFreeSpaceExW(place.c_str(), &available, nullptr, nullptr) == 0) {
        return std::nullopt;
    }
    VolumeRoom room;
    room.free = available.QuadPart;
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    if (!root.empty() &&
        GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                          &clusters) != 0 &&
        sectorsPerCluster > 0 && bytesPerSector > 0) {
        room.cluster = std::uint64_t{sectorsPerCluster} * bytesPerSector;
    }
    return room;
}

std::optional<std::uint64_t> allocatedSize(HANDLE handle)
{
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
}

// NOLINTBEGIN(cppcoreguidelines-pro-type-union-access): the system's own structures
OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    return position;
}
// NOLINTEND(cppcoreguidelines-pro-type-union-access)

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

// Copies the bytes from `offset` to the same offsets of `to`, leaving out
// blocks of zeros: a file that keeps holes keeps them there, and any other
// file is filled with zeros by the system.
bool copyData(HANDLE from, std::uint64_t offset, std::uint64_t length, HANDLE to)
{
    std::array<std::uint8_t, blockSize> buffer{};
    for (std::uint64_t done = 0; done < length;) {
        const auto block =
            std::span(buffer).first(std::min<std::uint64_t>(length - done, blockSize));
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
    std::array<std::uint8_t, blockSize> buffer{};
    for (std::uint64_t done = 0; done < size;) {
        const auto block = std::span(buffer).first(std::min<std::uint64_t>(size - done, blockSize));
        if (!readAt(from, done, block) || !writeAt(to, done, block)) {
            return false;
        }
        done += block.size();
    }
    return true;
}

// Gives the file the name `path`, replacing a file there only when
// `replacing`. A scanner or indexer holding the file or the folder for a
// moment makes the rename fail with a sharing violation or "Access denied";
// it is tried again then, never when the name exists.
Named renameTo(HANDLE handle, const std::wstring& path, bool replacing)
{
    const std::size_t nameBytes = path.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes +
                                     sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data()); // NOLINT(*-reinterpret-cast)
    rename->ReplaceIfExists = replacing ? TRUE : FALSE; // NOLINT(*-pro-type-union-access)
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(std::data(rename->FileName), path.c_str(), nameBytes);
    for (Retries retries;;) {
        SetLastError(ERROR_SUCCESS);
        if (SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                       static_cast<DWORD>(buffer.size())) != 0) {
            return Named::done;
        }
        const DWORD error = GetLastError();
        if (exists(error)) {
            return Named::taken;
        }
        if (!retries.again(error, true)) {
            return Named::failed;
        }
    }
}

// The path as the system's file functions take it, from the program's
// UTF-8; empty when it has none.
std::wstring systemPathOf(const std::string& path)
{
    const auto name = wide(path);
    const std::wstring full = name ? fullPathOf(*name) : std::wstring();
    return full.empty() ? full : systemPath(full);
}

// What marks a file's bytes as stored otherwise than plainly: a replacement
// has to be stored the same way, and is never made sparse.
constexpr DWORD storedOtherwise =
    FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE;

// The attributes a replacement takes from the file it replaces. The archive
// mark is not among them: the file has changed, as a write into it would
// tell a backup, so it is set.
constexpr DWORD takenOver =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool setAttributes(HANDLE handle, DWORD attributes)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    // Times of zero are left as they are.
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Whether the file at `path` has streams beside its data ("file:name"),
// which a replacement would lose: FindFirstStreamW lists the data's own,
// "::$DATA", then any other. A file system that keeps no streams answers
// that there are none; an answer that cannot be read counts as some.
bool hasNamedStreams(const std::wstring& path)
{
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return GetLastError() != ERROR_HANDLE_EOF;
    }
    bool named = false;
    do {
        named =
            std::wstring_view(stream.cStreamName) != L"::$DATA"; // NOLINT(*-array-to-pointer-decay)
    } while (!named && FindNextStreamW(search, &stream) != 0);
    FindClose(search);
    return named;
}

// The owner a new file of this process gets, and its user.
bool ownedBySelf(PSID owner)
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return false;
    }
    bool self = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenOwner, TokenUser}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        std::vector<std::uint8_t> information(size);
        if (size > 0 && GetTokenInformation(token, kind, information.data(), size, &size) != 0) {
            // TOKEN_OWNER and TOKEN_USER both begin with the SID's address.
            const PSID sid =
                *reinterpret_cast<PSID*>(information.data()); // NOLINT(*-reinterpret-cast)
            self = self || EqualSid(sid, owner) != 0;
        }
    }
    CloseHandle(token);
    return self;
}

// A file's security descriptor: owner, group and access list.
constexpr SECURITY_INFORMATION securityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

std::optional<std::vector<std::uint8_t>> securityOf(HANDLE handle)
{
    DWORD size = 0;
    GetKernelObjectSecurity(handle, securityParts, nullptr, 0, &size);
    std::vector<std::uint8_t> descriptor(size);
    if (size == 0 ||
        GetKernelObjectSecurity(handle, securityParts, descriptor.data(), size, &size) == 0) {
        return std::nullopt;
    }
    return descriptor;
}

struct Security {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access = nullptr;        // null: no access list, everyone may do anything
    bool protectedAccess = false; // inherits nothing from its folder
};

std::optional<Security> partsOf(std::vector<std::uint8_t>& descriptor)
{
    Security parts;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    void* const of = descriptor.data();
    if (GetSecurityDescriptorOwner(of, &parts.owner, &defaulted) == 0 ||
        GetSecurityDescriptorGroup(of, &parts.group, &defaulted) == 0 ||
        GetSecurityDescriptorDacl(of, &present, &parts.access, &defaulted) == 0 ||
        GetSecurityDescriptorControl(of, &control, &revision) == 0 || parts.owner == nullptr) {
        return std::nullopt;
    }
    if (present == 0) {
        parts.access = nullptr;
    }
    parts.protectedAccess = (control & SE_DACL_PROTECTED) != 0;
    return parts;
}

bool sameSid(PSID one, PSID other)
{
    return one == nullptr || other == nullptr ? one == other : EqualSid(one, other) != 0;
}

bool sameAccess(PACL one, PACL other)
{
    if (one == nullptr || other == nullptr) {
        return one == other;
    }
    return one->AclSize == other->AclSize && std::memcmp(one, other, one->AclSize) == 0;
}

// The facts of the file open on `handle`, as FileFacts has them.
FileFacts factsThrough(HANDLE handle, const std::wstring& path)
{
    FileFacts facts;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(handle, &information) == 0) {
        return facts;
    }
    constexpr DWORD notPlain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SPARSE_FILE;
    facts.lone = information.nNumberOfLinks == 1 &&
                 (information.dwFileAttributes & notPlain) == 0 && !hasNamedStreams(path);
    if (auto descriptor = securityOf(handle)) {
        const auto parts = partsOf(*descriptor);
        facts.ours = parts && ownedBySelf(parts->owner);
    }
    return facts;
}

// The file `path` names itself, a link not followed, opened only to read
// its attributes and security; INVALID_HANDLE_VALUE when it cannot be.
HANDLE openToExamine(const std::wstring& path)
{
    return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

DWORD attributesOf(HANDLE handle)
{
    FILE_BASIC_INFO basic{};
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0
               ? INVALID_FILE_ATTRIBUTES
               : basic.FileAttributes;
}

} // namespace

// The file shares nothing with other opens, so that no one else may open it
// while this handle lives (holdFile() tells a live run's file so).
MadeFile makeFile(const std::string& path, Lifetime lifetime)
{
    MadeFile made;
    const std::wstring system = systemPathOf(path);
    if (system.empty()) {
        return made;
    }
    const DWORD flags = lifetime == Lifetime::nameless ? FILE_FLAG_DELETE_ON_CLOSE : 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (Retries retries;;) {
        handle = CreateFileW(system.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD error = GetLastError();
        if (exists(error) || (error == ERROR_ACCESS_DENIED && deletionPending(system))) {
            made.named = Named::taken;
            return made;
        }
        // Wine answers a name too long for the host's file system as one
        // not found.
        if (!retries.again(error)) {
            made.named = error == ERROR_INVALID_NAME || error == ERROR_FILENAME_EXCED_RANGE ||
                                 error == ERROR_FILE_NOT_FOUND
                             ? Named::badName
                             : Named::failed;
            return made;
        }
    }
    // Marked at once: only a process killed between these two calls leaves
    // the file behind. A file system that refuses the mark refuses a
    // deletion by name the same way, so none is tried.
    if (lifetime == Lifetime::untilNamed && !markForDeletion(handle, true)) {
        CloseHandle(handle);
        return made;
    }
    made.file = descriptorOn(handle, _O_RDWR | _O_BINARY);
    made.named = made.file >= 0 ? Named::done : Named::failed;
    return made;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    const auto where = wide(folder);
    if (!where) {
        return names;
    }
    // The folder ends in a separator.
    const std::wstring pattern = systemPath(*where + L"*");
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            0) {
            names.push_back(utf8(found.cFileName)); // NOLINT(*-array-to-pointer-decay)
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

// A live run's staging file is open with no sharing at all (hiddenFileAt),
// so an open that shares nothing succeeds only on one that no run holds:
// one left by a power cut or a crash of the system. While it is open so, no
// other open may rename or remove it. The descriptor is made here rather
// than by descriptorOn, which would mark a file not yet judged for deletion
// should it fail.
HeldFile holdFile(const std::string& folder, const std::string& name)
{
    HeldFile held;
    const auto where = wide(folder);
    const auto entry = wide(name);
    if (!where || !entry) {
        return held;
    }
    const std::wstring path = systemPath(*where + *entry);
    const HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        held.refused = GetLastError() == ERROR_SHARING_VIOLATION;
        return held;
    }
    // NOLINTNEXTLINE(*-reinterpret-cast): the C runtime takes handles as integers
    held.file = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (held.file < 0) {
        CloseHandle(file);
    }
    return held;
}

std::optional<FileStatus> statusOf(int file)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handleOf(file), &information) == 0) {
        return std::nullopt;
    }
    return FileStatus{(information.dwFileAttributes &
                       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0,
                      information.nNumberOfLinks};
}

std::optional<bool> carriesMark(int file)
{
    const DWORD attributes = attributesOf(handleOf(file));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool setSize(int file, std::uint64_t size)
{
    return setLength(handleOf(file), size);
}

// Never for an output: the mark stays with the file, and Windows refuses to
// mount a sparse disk image, for one.
void allowHoles(int file)
{
    makeSparse(handleOf(file));
}

// A file that is not sparse is given its clusters with its length; a sparse
// one holds nothing ahead.
Reservation reserve(int file, std::uint64_t size)
{
    const HANDLE handle = handleOf(file);
    if (isSparse(handle)) {
        setLength(handle, size);
        return Reservation::cannotReserve;
    }
    if (setLength(handle, size)) {
        return Reservation::reserved;
    }
    return GetLastError() == ERROR_DISK_FULL ? Reservation::noRoom : Reservation::refused;
}

bool punchesHoles(int file, std::uint64_t /*size*/)
{
    return isSparse(handleOf(file));
}

// Only a sparse file gives room back; any other would have the zeros
// written.
void punchHole(int file, std::uint64_t offset, std::uint64_t length)
{
    const HANDLE handle = handleOf(file);
    if (!isSparse(handle)) {
        return;
    }
    FILE_ZERO_DATA_INFORMATION range{};
    range.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned,
                    nullptr);
}

// Every byte is counted, zeros too: FAT, exFAT and many network shares keep
// no holes, and a file made sparse would keep the mark. A file's runs live
// in its own record (NTFS) or in a table made when the volume was (FAT), so
// no bookkeeping is counted.
std::optional<Room> roomOf(int file)
{
    const auto volume = roomFor(handleOf(file));
    if (!volume) {
        return std::nullopt;
    }
    Room room;
    room.available = volume->free;
    room.free = volume->free;
    room.cluster = volume->cluster;
    return room;
}

std::optional<std::uint64_t> freedByTruncating(int file)
{
    return allocatedSize(handleOf(file));
}

Reservation confirmRoom(int /*file*/, std::uint64_t /*bytes*/)
{
    return Reservation::cannotReserve;
}

// Windows sets no limit on the size of a process's files.
std::uint64_t largestFileSize()
{
    return std::numeric_limits<std::uint64_t>::max();
}

bool onSameVolume(int file, int other)
{
    const auto one = identityOf(handleOf(file));
    const auto two = identityOf(handleOf(other));
    if (!one || !two) {
        return false;
    }
    return one->volume.empty() || two->volume.empty() ? one->serial == two->serial
                                                      : one->volume == two->volume;
}

// Windows has no append-only folders nor file systems in memory, and syncs
// a new name through the file's handle, so only the room is asked for, and
// whether the file system journals a rename over a file (NTFS, ReFS).
FolderFacts factsOfFolder(const std::string& folder)
{
    FolderFacts facts;
    facts.path = folder;
    // A file is renamed through its handle: its own flush writes the name
    // too, and the folder is never opened to be synced.
    facts.syncable = false;
    facts.namesSyncWithFiles = true;
    facts.replacesInOneStep = false;
    const auto name = wide(folder);
    if (const HANDLE handle =
            name ? CreateFileW(systemPath(fullPathOf(*name)).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                 : INVALID_HANDLE_VALUE;
        handle != INVALID_HANDLE_VALUE) {
        // By the handle: asked by its root, Wine warns on the standard error
        // that it cannot read the volume's label.
        std::array<wchar_t, MAX_PATH + 1> system{};
        if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr,
                                          system.data(), static_cast<DWORD>(system.size())) != 0) {
            const std::wstring_view kind(system.data());
            facts.replacesInOneStep = kind == L"NTFS" || kind == L"ReFS";
        }
        CloseHandle(handle);
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    if (name && GetDiskFreeSpaceExW(systemPath(fullPathOf(*name)).c_str(), &available, &total,
                                    &free) != 0) {
        Room room;
        room.available = available.QuadPart;
        room.free = available.QuadPart;
        facts.room = room;
    }
    return facts;
}

// GetTempPath2W where the system has it (Windows 11, and 10 since its 2022
// updates), which gives a process running as SYSTEM a folder of its own;
// else GetTempPathW.
std::vector<std::string> temporaryFolders()
{
    using GetTempPath = DWORD(WINAPI*)(DWORD, LPWSTR);
    GetTempPath get = systemFunction<GetTempPath>(L"kernel32.dll", "GetTempPath2W");
    if (get == nullptr) {
        get = GetTempPathW;
    }
    std::array<wchar_t, MAX_PATH + 1> folder{};
    const DWORD length = get(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) {
        return {};
    }
    return {utf8(std::wstring_view(folder.data(), length))};
}

bool writeAt(int file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    return writeAt(handleOf(file), offset, bytes);
}

bool copyData(int from, std::uint64_t offset, std::uint64_t length, int to)
{
    return copyData(handleOf(from), offset, length, handleOf(to));
}

bool streamAll(int from, std::uint64_t size, int to)
{
    return streamAll(handleOf(from), size, handleOf(to));
}

bool writeOn(int file, std::span<const std::uint8_t> bytes)
{
    const HANDLE handle = handleOf(file);
    constexpr std::size_t largestCall = 1U << 30U;
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min(bytes.size(), largestCall));
        if (WriteFile(handle, bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

void startWriteback(int /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

// Only a file on a disk can be flushed; a pipe or a console has nothing to
// wait for. A flush writes the file's attributes as well as its bytes.
bool syncData(int file, bool /*withAttributes*/)
{
    const HANDLE handle = handleOf(file);
    return FlushFileBuffers(handle) != 0 || GetFileType(handle) != FILE_TYPE_DISK;
}

// A folder's handle opened to write takes a flush of its entries.
std::optional<bool> syncFolderOf(const std::string& path)
{
    const auto name = wide(path);
    const std::wstring folder = name ? splitPath(fullPathOf(*name)).first : std::wstring();
    const HANDLE handle =
        folder.empty() ? INVALID_HANDLE_VALUE
                       : CreateFileW(systemPath(folder).c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const bool synced = FlushFileBuffers(handle) != 0;
    CloseHandle(handle);
    return synced;
}

// Flushing a whole volume takes an administrator's rights: without them,
// the file itself.
bool syncFileSystem(int file)
{
    return syncData(file, true);
}

// Waits for the lock like a blocking open: a handle opened without
// FILE_FLAG_OVERLAPPED waits in LockFileEx.
void lockForWriting(int file)
{
    OVERLAPPED whole{};
    LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
}

// Opened to read attributes alone, which no other open's sharing refuses,
// and which the file's identity asks for.
bool stillLeadsTo(const std::string& path, int file)
{
    const std::wstring system = systemPathOf(path);
    const HANDLE named =
        system.empty() ? INVALID_HANDLE_VALUE
                       : CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const auto opened = identityOf(handleOf(file));
    const bool same = opened && opened == identityOf(named);
    if (named != INVALID_HANDLE_VALUE) {
        CloseHandle(named);
    }
    return same;
}

// The file is still open: it goes when the caller closes it.
void unname(int file, const std::string& path)
{
    if (const auto name = wide(path)) {
        markIfStillNamed(*name, handleOf(file));
    }
    giveUpPendingRemoval(handleOf(file));
}

// The deletion mark is cleared for the rename and set again should it fail.
// The hidden attribute goes with the staging name, and is taken away only
// once the name is the output's, so a run killed in between leaves no
// visible staging file.
Named renameFile(int file, const std::string& /*from*/, const std::string& to, bool replacing)
{
    const HANDLE handle = handleOf(file);
    const std::wstring system = systemPathOf(to);
    DWORD old = replacing && !system.empty() ? GetFileAttributesW(system.c_str()) : 0;
    // A file gone meanwhile leaves nothing to replace, as on Linux.
    if (old == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
        old = 0;
    }
    if (system.empty() || old == INVALID_FILE_ATTRIBUTES || !markForDeletion(handle, false)) {
        return Named::failed;
    }
    const Named named = renameTo(handle, system, replacing);
    if (named != Named::done) {
        markForDeletion(handle, true);
        return named;
    }
    // A replacement is shown as the file it replaced was.
    if (replacing) {
        setAttributes(handle, (old & takenOver) | FILE_ATTRIBUTE_ARCHIVE);
    } else {
        setHidden(handle, false);
    }
    return Named::done;
}

FileFacts factsOfFile(const std::string& path)
{
    const std::wstring system = systemPathOf(path);
    const HANDLE handle = system.empty() ? INVALID_HANDLE_VALUE : openToExamine(system);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    const FileFacts facts = factsThrough(handle, system);
    CloseHandle(handle);
    return facts;
}

// The security descriptor is set as it is, so inherited entries stay as the
// old file had them rather than being worked out again from the folder; it
// is read back to see that the system kept it all.
bool takeAttributes(int from, int to)
{
    // Compression and encryption go with the data: a replacement keeps them
    // only where the staging file was made with the same.
    const DWORD stored = attributesOf(handleOf(from));
    const DWORD made = attributesOf(handleOf(to));
    if (stored == INVALID_FILE_ATTRIBUTES || made == INVALID_FILE_ATTRIBUTES ||
        (stored & storedOtherwise) != (made & storedOtherwise)) {
        return false;
    }
    auto descriptor = securityOf(handleOf(from));
    const auto old = descriptor ? partsOf(*descriptor) : std::nullopt;
    if (!old) {
        return false;
    }
    // The staging file shares nothing with other opens of its data; these
    // rights to its security are not among what sharing guards.
    const HANDLE handle = ReOpenFile(handleOf(to), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The access list's protection travels in the descriptor's own control bits.
    bool same = SetKernelObjectSecurity(handle, securityParts, descriptor->data()) != 0;
    auto taken = same ? securityOf(handle) : std::nullopt;
    const auto now = taken ? partsOf(*taken) : std::nullopt;
    same = now && sameSid(now->owner, old->owner) && sameSid(now->group, old->group) &&
           sameAccess(now->access, old->access) && now->protectedAccess == old->protectedAccess;
    CloseHandle(handle);
    return same;
}

} // namespace platform
