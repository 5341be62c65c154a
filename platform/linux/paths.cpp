// Paths: what the output path names, where its links lead, and opening the
// input and the output.

#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/linux/Linux.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace linux {

std::string directoryOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::FILE* streamOn(int descriptor, const char* mode)
{
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, mode);
    if (stream == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return stream;
}

} // namespace linux

namespace {

using linux::directoryOf;
using linux::newFileMode;
using linux::streamOn;

// Whether the kernel lets this process follow the symbolic link at `link`
// (fs.protected_symlinks): in a sticky folder anyone may write in, only a
// link of the process's own user or of the folder's owner is followed, so
// a link another user planted in /tmp cannot steer the output. The rule
// holds unless the setting is known to be off.
bool mayFollow(const std::string& link, const struct stat& linkStatus)
{
    if (linkStatus.st_uid == geteuid()) {
        return true;
    }
    struct stat folder {};
    if (stat(directoryOf(link).c_str(), &folder) != 0) {
        return false;
    }
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || folder.st_uid == linkStatus.st_uid) {
        return true;
    }
    std::FILE* setting = std::fopen("/proc/sys/fs/protected_symlinks", "re");
    if (setting == nullptr) {
        return false;
    }
    const int value = std::fgetc(setting);
    std::fclose(setting); // NOLINT(cert-err33-c): read only
    return value == '0';
}

// Where the symbolic links at `path` lead, followed to their end as the
// kernel would: `path` itself when it is no link; nothing when a link on
// the way may not be followed.
std::optional<std::string> linkTarget(const std::string& path)
{
    constexpr int mostLinks = 40; // as the kernel follows
    std::string target = path;
    std::array<char, PATH_MAX> link{};
    for (int followed = 0; followed < mostLinks; ++followed) {
        struct stat status {};
        if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            break;
        }
        if (!mayFollow(target, status)) {
            return std::nullopt;
        }
        const ssize_t length = readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            break;
        }
        const std::string next(link.data(), static_cast<std::size_t>(length));
        if (next.front() == '/') {
            target = next;
        } else {
            target = directoryOf(target);
            target += '/';
            target += next;
        }
    }
    return target;
}

// The null device by what it is, whatever the path that names it: the
// character device 1:3 on Linux.
bool isNullDevice(const struct stat& status)
{
    constexpr unsigned nullMajor = 1;
    constexpr unsigned nullMinor = 3;
    return S_ISCHR(status.st_mode) && major(status.st_rdev) == nullMajor &&
           minor(status.st_rdev) == nullMinor;
}

} // namespace

std::FILE* openForReading(const char* path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; the flag is cleared again so reads behave as usual.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY); // NOLINT(*-vararg)
    if (descriptor >= 0) {
        const int flags = fcntl(descriptor, F_GETFL);    // NOLINT(*-vararg)
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK); // NOLINT(*-vararg)
    }
    return streamOn(descriptor, "rb");
}

int openForWriting(const char* path, bool& created)
{
    created = false;
    if (!linkTarget(path)) {
        errno = EACCES; // as the kernel refuses it where the rule is on
        return -1;
    }
    // O_EXCL first, to know whether this run made the file.
    constexpr int writing = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int descriptor = open(path, writing | O_EXCL, newFileMode); // NOLINT(*-vararg)
    created = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = open(path, writing, newFileMode); // NOLINT(*-vararg)
    }
    return descriptor;
}

// The same refusals as an open for writing: permission, a read-only file
// system, an immutable file.
int writeRefusal(const std::string& path)
{
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int openToRead(const std::string& path)
{
    // NOLINTNEXTLINE(*-vararg)
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool closeFile(int file)
{
    // The descriptor is gone either way; EINTR says nothing of the data.
    return close(file) == 0 || errno == EINTR;
}

OutputTarget examineOutput(const char* path)
{
    struct stat status {};
    if (stat(path, &status) == 0) {
        if (isNullDevice(status)) {
            return {OutputTarget::Kind::nullDevice, path};
        }
        return {S_ISREG(status.st_mode) ? OutputTarget::Kind::regular : OutputTarget::Kind::special,
                path};
    }
    // A dangling symbolic link: the new output is made where it leads. One
    // the kernel would not follow is left to the open, which fails.
    return {OutputTarget::Kind::absent, linkTarget(path).value_or(path)};
}

std::optional<Place> placeOf(const std::string& path)
{
    return Place{linux::directoryOf(path), linux::baseNameOf(path)};
}

std::string pathIn(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (!path.ends_with('/')) {
        path += '/';
    }
    path += name;
    return path;
}

std::vector<std::string> temporaryFolders()
{
    std::vector<std::string> folders;
    // Not trusted by a program running with another user's rights.
    if (const char* chosen = secure_getenv("TMPDIR"); chosen != nullptr && *chosen != '\0') {
        folders.emplace_back(chosen);
    }
    folders.emplace_back("/var/tmp");
    folders.emplace_back("/tmp");
    return folders;
}

NameLimit longestName()
{
    return {NAME_MAX, false};
}

} // namespace platform
