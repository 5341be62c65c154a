#include "File.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// fseeko takes a signed offset; anything larger cannot name a position.
bool fitsOffset(std::uint64_t offset)
{
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

} // namespace

File::File(const char* path, bool forWriting) : handle(std::fopen(path, forWriting ? "wb" : "rb"))
{
    if (handle == nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread
        std::printf("Failed to open file at %s: %s\n", path, std::strerror(errno));
        std::fflush(stdout);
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
    return ftello(handle);
}

bool File::seek(std::uint64_t offset)
{
    return fitsOffset(offset) && fseeko(handle, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool File::rseek(std::uint64_t offset)
{
    return fitsOffset(offset) && fseeko(handle, -static_cast<off_t>(offset), SEEK_END) == 0;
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
    std::FILE* stream = handle;
    handle = nullptr;
    return std::fclose(stream) == 0;
}
