#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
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

// Prints `line` and a line break on standard output, at once. The bytes are
// the line's UTF-8 wherever standard output leads; a Windows console is given
// the same text in UTF-16, which it shows whatever its code page.
void printLine(std::string_view line);

// Opens `path` for reading in binary mode. A FIFO with no writer does not
// block the open. Null, with errno set, when it cannot be opened.
std::FILE* openForReading(const char* path);

// Opens `path` for writing in binary mode, created with mode 0666 less the
// umask or truncated if it exists, as fopen(path, "wb") does; with
// `truncate` false an existing file keeps its bytes for now. `created` tells
// whether this call made the file. Null, with errno set, on failure.
std::FILE* openForWriting(const char* path, bool truncate, bool& created);

// Removes `path` if it still names the file open on `stream`: a file this
// run created and could not fill is taken away again, and nothing else is.
void removeIfStillNamed(const char* path, std::FILE* stream);

[[nodiscard]] bool seek(std::FILE* stream, std::int64_t offset, int origin);
[[nodiscard]] std::int64_t tell(std::FILE* stream);

// A time value as UTC calendar time, formatted with a strftime pattern.
std::string utcText(std::time_t time, const char* pattern);

// What the output path names before the run. For a path that names nothing
// yet, `path` is where the new output is to be made: the path itself, or the
// target of the dangling symbolic link it is (followed to its end, each link
// only where the system would follow it: not one planted by another user in
// a sticky folder that everyone may write to).
struct OutputTarget {
    enum class Kind {
        absent,  // a new output
        regular, // an existing file, to be rewritten in place
        special, // a device, a FIFO or anything else that is not a file
        // The null device, whatever its path: the bytes need not be kept,
        // only verified.
        nullDevice,
    };
    Kind kind = Kind::absent;
    std::string path;
};
OutputTarget examineOutput(const char* path);

// A file holding the unpacked bytes until they are verified, so that memory
// use stays small whatever the output's size. Where it lives depends on what
// it is for; where it cannot be had, `ready` is false and the caller keeps
// the bytes elsewhere. It is gone when the object goes away, and when the
// run is ended by SIGINT, SIGTERM or SIGHUP; only SIGKILL or a crash of the
// machine can leave one behind, and only one with a name.
class StagingFile {
public:
    enum class Purpose {
        // A new output at `path`: in its directory, so it can take that name.
        // Unnamed where the file system allows, else with a hidden name.
        newOutput,
        // Bytes to be copied into the existing file at `path`: a file with no
        // name, in the output's directory or else in the temporary one.
        rewrite,
        // Bytes to be copied into the device or FIFO at `path`: as for a
        // rewrite, never on a file system whose pages are memory.
        stream,
    };

    StagingFile(const std::string& path, std::uint64_t size, Purpose purpose);
    ~StagingFile();

    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    StagingFile(StagingFile&&) = delete;
    StagingFile& operator=(StagingFile&&) = delete;

    [[nodiscard]] bool ready() const;

    // Writes `bytes` at `offset`. The file reads as zeros wherever nothing
    // was written.
    [[nodiscard]] bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Gives back the space held for bytes that stay zero, where the file
    // system can; they read as zero either way.
    void release(std::uint64_t offset, std::uint64_t length);

    enum class Named {
        done,   // the file now has the name, with the mode a new file gets
        taken,  // something has that name already: nothing has changed
        failed, // the system refused: nothing has changed
    };

    // For a new output: gives the file the name `path` without replacing
    // anything there.
    [[nodiscard]] Named name(const std::string& path);

    // Copies the bytes into `stream`, an output opened for writing and not
    // yet truncated. A file is truncated first, only once it is known to
    // have room, and keeps its holes; each stretch copied is given back by
    // the staging file, so the copy needs little more room than the output.
    [[nodiscard]] bool copyInto(std::FILE* stream);

private:
    void discard();
    // Whether the file is of the output's size, made so if it is not.
    [[nodiscard]] bool sized();

    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0; // bytes written, zeros left out
    std::uint64_t end_ = 0;     // where the last of them ends
    std::string name_;          // a hidden name it has until published, if any
};

// For a thread of the program's own beside the main one: SIGINT, SIGTERM
// and SIGHUP go to the main thread alone, which holds them back while it
// rewrites an existing output, so that none ends the run half way.
void leaveEndingSignalsToMainThread();

// Removes `path` if the run is ended by SIGINT, SIGTERM or SIGHUP while this
// lives, but only if the name still leads to the file open on `stream`: a
// new output being filled in place is then not left half written. The signal
// ends the run as it would have. One at a time.
class RemovalOnSignal {
public:
    RemovalOnSignal(const std::string& path, std::FILE* stream);
    ~RemovalOnSignal();

    RemovalOnSignal(const RemovalOnSignal&) = delete;
    RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;
    RemovalOnSignal(RemovalOnSignal&&) = delete;
    RemovalOnSignal& operator=(RemovalOnSignal&&) = delete;
};

} // namespace platform
