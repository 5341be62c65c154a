#include "File.h"

#include "platform/FileSystem.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Positions are signed 64-bit; anything larger cannot name one.
bool fitsOffset(std::uint64_t offset)
{
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

} // namespace

File::File(const char* path, bool forWriting, bool truncate) : path_(path)
{
    handle = forWriting ? platform::openForWriting(path, truncate, created_)
                        : platform::openForReading(path);
    if (handle == nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs during an open
        const std::string reason = std::strerror(errno);
        platform::printLine("Failed to open file at " + path_ + ": " + reason);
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
    return fitsOffset(offset) &&
           platform::seek(handle, -static_cast<std::int64_t>(offset), SEEK_END);
}

std::uint64_t File::read(void* buffer, std::uint64_t size)
{
    return std::fread(buffer, 1, size, handle);
}

std::uint64_t File::write(const void* data, std::uint64_t size)
{
    return std::fwrite(data, 1, size, handle);
}

bool File::close()
{
    // The stream stays open when its data cannot be flushed, so that
    // abandon() can still tell which file it was.
    if (std::fflush(handle) != 0) {
        return false;
    }
    std::FILE* stream = handle;
    handle = nullptr;
    return std::fclose(stream) == 0;
}

void File::abandon()
{
    if (handle == nullptr) {
        return;
    }
    if (created_) {
        platform::removeIfStillNamed(path_.c_str(), handle);
    }
    std::fclose(handle);
    handle = nullptr;
}
