#include "Platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr mode_t newFileMode = 0666; // less the umask, as fopen creates files

void openNullOnClosedDescriptor(int descriptor)
{
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // The lowest free descriptor is the one that is closed, so /dev/null
    // lands on it. If even that fails there is nowhere to say so.
    const int opened =
        open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY); // NOLINT(*-vararg)
    if (opened != descriptor && opened >= 0) {
        close(opened);
    }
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

std::string directoryOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An output that exists and is not a regular file (a device, a FIFO, a
// directory) is written as it always was, straight to its path.
bool mayStageFor(const char* outputPath)
{
    struct stat status {};
    if (stat(outputPath, &status) == 0) {
        return S_ISREG(status.st_mode);
    }
    return errno == ENOENT;
}

bool writeAll(int descriptor, const std::uint8_t* bytes, std::uint64_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t written = pwrite(descriptor, bytes, size, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::uint64_t>(written);
        offset += written;
    }
    return true;
}

// For file systems and kernels where copy_file_range cannot serve.
bool copyThroughBuffer(int from, std::uint64_t offset, std::uint64_t size, int to)
{
    constexpr std::size_t bufferSize = 1U << 16U;
    std::array<std::uint8_t, bufferSize> buffer{};
    while (size > 0) {
        const ssize_t got = pread(from, buffer.data(), std::min<std::uint64_t>(size, bufferSize),
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        const auto count = static_cast<std::uint64_t>(got);
        // The output was truncated, so each byte goes where it was read from.
        if (!writeAll(to, buffer.data(), count, static_cast<off_t>(offset))) {
            return false;
        }
        offset += count;
        size -= count;
    }
    return true;
}

} // namespace

void prepareProcess()
{
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        openNullOnClosedDescriptor(descriptor);
    }
    // A failed write to standard output then returns an error, which the
    // program may ignore, instead of ending it.
    std::signal(SIGPIPE, SIG_IGN); // NOLINT(cert-err33-c)
}

std::vector<std::string> arguments(int argc, char* argv[]) // NOLINT(*-avoid-c-arrays)
{
    return {argv, argv + argc};
}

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

std::FILE* openForWriting(const char* path, bool& created)
{
    // O_EXCL first, to know whether this run made the file.
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL, newFileMode); // NOLINT(*-vararg)
    created = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC, newFileMode); // NOLINT(*-vararg)
    }
    return streamOn(descriptor, "wb");
}

void removeIfStillNamed(const char* path, std::FILE* stream)
{
    struct stat opened {};
    struct stat named {};
    if (fstat(fileno(stream), &opened) == 0 && lstat(path, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        unlink(path);
    }
}

bool seek(std::FILE* stream, std::int64_t offset, int origin)
{
    return fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t tell(std::FILE* stream)
{
    return ftello(stream);
}

std::string utcText(std::time_t time, const char* pattern)
{
    std::tm calendar{};
    gmtime_r(&time, &calendar);
    std::array<char, 64> text{};
    return {text.data(), std::strftime(text.data(), text.size(), pattern, &calendar)};
}

UnnamedFile::UnnamedFile(const char* outputPath, std::uint64_t size) : size_(size)
{
    if (!mayStageFor(outputPath) ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return;
    }
    const std::string directory = directoryOf(outputPath);
    descriptor_ = open(directory.c_str(), O_TMPFILE | O_RDWR, newFileMode); // NOLINT(*-vararg)
    // Space is reserved up front: a full file system then shows here, before
    // any work, and the output is written the usual way instead.
    if (descriptor_ >= 0 && size > 0 &&
        fallocate(descriptor_, 0, 0, static_cast<off_t>(size)) != 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
}

UnnamedFile::~UnnamedFile()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

bool UnnamedFile::ready() const
{
    return descriptor_ >= 0;
}

bool UnnamedFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    return writeAll(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
}

void UnnamedFile::release(std::uint64_t offset, std::uint64_t length)
{
    if (length > 0) {
        fallocate(descriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(length));
    }
}

bool UnnamedFile::link(const char* outputPath)
{
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, outputPath, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, a process that may read any file can still name it.
    return errno != EEXIST && linkat(descriptor_, "", AT_FDCWD, outputPath, AT_EMPTY_PATH) == 0;
}

bool UnnamedFile::copyTo(std::FILE* stream)
{
    if (std::fflush(stream) != 0) {
        return false;
    }
    const int to = fileno(stream);
    loff_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size_) {
        const ssize_t copied = copy_file_range(descriptor_, &offset, to, nullptr,
                                               size_ - static_cast<std::uint64_t>(offset), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied <= 0) {
            // Across file systems, or where the call is missing: copy by hand
            // from where it stopped.
            return copyThroughBuffer(descriptor_, static_cast<std::uint64_t>(offset),
                                     size_ - static_cast<std::uint64_t>(offset), to);
        }
    }
    return true;
}

} // namespace platform
