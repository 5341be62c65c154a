/*
 * Owns the input stream and the output descriptors, closing in a destructor whatever is still
 * open. Failed opens throw nothing: they leave a null handle or a negative descriptor for the
 * caller to test. In OutputFile, -1 also marks a descriptor already given up, which lets close(),
 * abandon() and the destructor follow one another without closing twice.
 */
#include "File.h"

#include "Messages.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace {

// Positions are signed 64-bit; anything larger cannot name one.
bool fitsOffset(std::uint64_t offset)
{
    // Compared while still unsigned: 2^63 would turn negative in the cast. The limit also keeps
    // the negation in rseek() from overflowing.
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

} // namespace

void reportOpenFailure(const std::string& path, int error)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs during an open
    const std::string reason = std::strerror(error);
    platform::printLine(std::string(message::openFailedPrefix) + path + ": " + reason);
}

File::File(const char* path) : handle(platform::openForReading(path)), path_(path)
{
    if (handle == nullptr) {
        openError = errno;
    }
}

File::~File()
{
    if (handle != nullptr) {
        std::fclose(handle);
    }
}

std::int64_t File::pos() const
{
    return platform::tell(handle);
}

bool File::seek(std::uint64_t offset)
{
    return fitsOffset(offset) &&
           platform::seek(handle, static_cast<std::int64_t>(offset), SEEK_SET);
}

bool File::rseek(std::uint64_t offset)
{
    // Counts back from the end: 10 lands ten bytes before it, 0 on the end itself.
    return fitsOffset(offset) &&
           platform::seek(handle, -static_cast<std::int64_t>(offset), SEEK_END);
}

std::uint64_t File::read(void* buffer, std::uint64_t size)
{
    // With items of one byte, fread's count is in bytes, so a short read tells how many arrived.
    return std::fread(buffer, 1, size, handle);
}

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    // A run that held the file may have put another in its place.
    constexpr int attempts = 100;
    for (int attempt = 1;; ++attempt) {
        file_ = platform::openForWriting(path_.c_str(), created_);
        if (file_ < 0) {
            error_ = errno;
            break;
        }
        // Anything but a regular file is kept as opened, with no lock and no second look at its
        // path.
        if (!platform::isRegularFile(file_)) {
            break;
        }
        platform::lockForWriting(file_);
        // Asked only once the lock is held, since the path may change during the wait. The
        // hundredth attempt keeps its file without asking.
        if (attempt == attempts || platform::stillLeadsTo(path_, file_)) {
            break;
        }
        static_cast<void>(platform::closeFile(std::exchange(file_, -1)));
    }
}

OutputFile::~OutputFile()
{
    if (file_ >= 0) {
        static_cast<void>(platform::closeFile(file_));
    }
}

bool OutputFile::close()
{
    // Cleared before the close, so even a failed one is not repeated by the destructor.
    const int file = std::exchange(file_, -1);
    return platform::closeFile(file);
}

void OutputFile::abandon()
{
    if (file_ < 0) {
        return;
    }
    // Comes before the close because unname takes the open descriptor as well as the path.
    if (created_) {
        platform::unname(file_, path_);
    }
    static_cast<void>(platform::closeFile(std::exchange(file_, -1)));
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : file_(platform::openToRead(path)) {}

ReadOnlyFile::~ReadOnlyFile()
{
    if (file_ >= 0) {
        static_cast<void>(platform::closeFile(file_));
    }
}
