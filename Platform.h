#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <vector>

// What the program needs of the operating system beyond standard C++, behind
// one interface: one implementation for POSIX systems, one for Windows.
// Paths are UTF-8 on every system.
namespace platform {

// Run first. Makes sure the standard descriptors are open, so that no file
// the program opens can take the place of standard output, and that a
// reader of standard output going away cannot end the run.
void prepareProcess();

// The command-line arguments, the program's name first, in UTF-8.
std::vector<std::string> arguments(int argc, char* argv[]); // NOLINT(*-avoid-c-arrays)

// Opens `path` for reading in binary mode. A FIFO with no writer does not
// block the open. Null, with errno set, when it cannot be opened.
std::FILE* openForReading(const char* path);

// Opens `path` for writing in binary mode, created with mode 0666 less the
// umask or truncated if it exists, as fopen(path, "wb") does. `created`
// tells whether this call made the file. Null, with errno set, on failure.
std::FILE* openForWriting(const char* path, bool& created);

// Removes `path` if it still names the file open on `stream`: a file this
// run created and could not fill is taken away again, and nothing else is.
void removeIfStillNamed(const char* path, std::FILE* stream);

[[nodiscard]] bool seek(std::FILE* stream, std::int64_t offset, int origin);
[[nodiscard]] std::int64_t tell(std::FILE* stream);

// A time value as UTC calendar time, formatted with a strftime pattern.
std::string utcText(std::time_t time, const char* pattern);

// A file with no name, made in the directory the output path names, that
// takes the output's place only once it is complete. Where the system
// cannot make one (no such files on this system or file system, no space
// for `size` bytes, an output that is not a regular file or absent, ...),
// `ready` is false and the caller keeps the bytes elsewhere.
class UnnamedFile {
public:
    UnnamedFile(const char* outputPath, std::uint64_t size);
    ~UnnamedFile();

    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    UnnamedFile(UnnamedFile&&) = delete;
    UnnamedFile& operator=(UnnamedFile&&) = delete;

    [[nodiscard]] bool ready() const;

    // Writes `bytes` at `offset`. The file reads as zeros wherever nothing
    // was written.
    [[nodiscard]] bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Gives back the space reserved for bytes that stay zero, where the
    // file system can; they read as zero either way.
    void release(std::uint64_t offset, std::uint64_t length);

    // Gives the file the name `outputPath` when nothing has that name; false
    // when it cannot (the name exists, or the system refuses), and then
    // nothing at all has changed.
    [[nodiscard]] bool link(const char* outputPath);

    // Copies the whole file into `stream`, an output opened for writing.
    [[nodiscard]] bool copyTo(std::FILE* stream);

private:
    int descriptor_ = -1;
    std::uint64_t size_ = 0;
};

} // namespace platform
