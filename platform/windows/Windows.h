#pragma once

// What the Windows files of the platform layer share: UTF-8 and UTF-16,
// paths as the system takes them, handles under C runtime descriptors,
// files' identities, marks for deletion and retries. Seen only by the
// files in platform/windows/ and the Windows tests.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

namespace platform::windows {

// The program's paths are UTF-8; the system's wide functions take UTF-16.
// A Windows name may hold a surrogate without its pair, which UTF-8 has no
// spelling for: such a name travels as WTF-8, UTF-8 that spells a lone
// surrogate as the three bytes of its code point, so that every name comes
// back as it was. None when `text` is neither, with errno set.
std::optional<std::wstring> wide(std::string_view text);
std::string utf8(std::wstring_view text);

// `text` as UTF-8 for a reader: a lone surrogate shows as U+FFFD.
std::string shownAsUtf8(std::string_view text);

// The full path of `path`, as the system resolves it: "\\.\NUL" for a
// reserved name such as "NUL" or "C:\dir\nul". Empty when it has none.
std::wstring fullPathOf(const std::wstring& path);

// `path` as the system's file functions take it whatever its length: a full
// path near or beyond MAX_PATH gets the "\\?\" prefix, which lifts the limit
// where the system's long-path setting is off. A shorter one is left as it
// is, so reserved names keep their meaning.
std::wstring systemPath(const std::wstring& path);

// A full path's folder, with its final separator, and the name in it.
std::pair<std::wstring, std::wstring> splitPath(const std::wstring& full);

// "\\.\NUL", "\\.\pipe\name", "\\.\COM1": devices, which a full path of a
// reserved name such as "NUL" turns into. They are never opened to look at
// them, since opening a named pipe takes up one of its connections.
bool isDevicePath(const std::wstring& full);

// Whether a full path names a stream of a file, "out:stream", rather than
// the file itself.
bool isStreamName(const std::wstring& full);

// Where the system keeps `handle`'s file, in the `form` asked for: the
// volume's GUID path ("\\?\Volume{...}\dir\name"), which names the volume
// itself, mounted with a letter, in a folder or not at all; or the path with
// the drive letter or share. Empty when the system names none (some RAM disks
// and user-mode file systems, Wine for its GUID paths).
std::wstring finalPathOf(HANDLE handle, DWORD form);

HANDLE handleOf(int descriptor);
HANDLE handleOf(std::FILE* stream);

// With `remove`, the file goes once the last handle to it is closed, by
// whatever end the process comes to; without, that mark is taken away again.
// The handle needs DELETE access.
bool markForDeletion(HANDLE handle, bool remove);

// A C runtime descriptor that owns `handle` from now on; -1, with the file
// marked for deletion and the handle closed, when there is none.
int descriptorOn(HANDLE handle, int flags);

// A file's identity: the 128-bit id where the file system gives one (ReFS
// and FAT do not keep 64-bit indexes unique), else the older 64-bit index;
// and its volume, by the volume's GUID name where the system gives one, for
// a cloned disk keeps the serial number of the disk it was cloned from.
struct FileIdentity {
    std::wstring volume; // "\\?\Volume{...}\", or empty
    std::uint64_t serial = 0;
    std::array<std::uint8_t, 16> id{};

    // The serial decides only where either volume's GUID is unknown.
    bool operator==(const FileIdentity& other) const
    {
        const bool sameVolume = volume.empty() || other.volume.empty() ? serial == other.serial
                                                                       : volume == other.volume;
        return sameVolume && id == other.id;
    }
};

std::optional<FileIdentity> identityOf(HANDLE handle);

// Marks the file open on `opened` for deletion if the name `path` itself
// (not what a link there leads to, as lstat sees it) still leads to it.
void markIfStillNamed(const std::wstring& path, HANDLE opened);

// Tells the removal of a new output written in place (RemovalOnSignal)
// that the run gave the file open on `file` up, so that it goes.
void giveUpPendingRemoval(HANDLE file);

// Virus scanners, indexers and sync tools open a file just made or
// downloaded for a moment, often without sharing it. An open or rename that
// meets one is tried again for about 1.5 s in all, never when the name
// exists or the system refused for good.
class Retries {
public:
    // Whether to try again after `error`; waits a little first.
    // ERROR_ACCESS_DENIED counts only with `accessDeniedToo`: a rename over
    // a file being scanned reports it, an open of an unreadable file too.
    bool again(DWORD error, bool accessDeniedToo = false);

private:
    int attempt_ = 0;
};

} // namespace platform::windows
