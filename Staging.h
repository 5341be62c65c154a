#pragma once

#include "platform/FileSystem.h"
#include "platform/Path.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// A file holding the unpacked bytes until they are verified, so that memory
// use stays small whatever the output's size. Where it lives depends on what
// it is for; where it cannot be had, `ready` is false and the caller keeps
// the bytes elsewhere. It is gone when the object goes away, and when the
// run is ended by a signal that ends runs; only SIGKILL or a crash of the
// machine can leave one behind, and only one with a name.
class StagingFile {
public:
    enum class Purpose {
        // A new output at `path`: in its folder, so it can take that name.
        // Unnamed where the file system allows, else with a hidden name.
        newOutput,
        // Bytes for the existing file at `path`. Where that is a lone file
        // (one name, not a link) and its folder has room for a second copy:
        // a file beside it, to take its place. Else a file with no name, in
        // the output's folder or else in a temporary one, to be copied in.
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

    // Gives back the room held for bytes that stay zero, where the file
    // system can; they read as zero either way.
    void release(std::uint64_t offset, std::uint64_t length);

    enum class Named {
        done,       // the output is on the disk, bytes and name
        taken,      // something has that name already: nothing has changed
        failed,     // the system refused the name: nothing has changed
        unwritable, // the disk did not take the bytes or the name: nothing has changed
    };

    // For a new output: gives the file the name `path` without replacing
    // anything there, its bytes on the disk before the name and the name
    // before this returns.
    [[nodiscard]] Named name(const std::string& path);

    // Puts the bytes in the existing output at `path`, open on `stream` for
    // writing and not yet truncated. A lone file is replaced in one step by
    // the staging file, which takes its owner, mode, ACLs and extended
    // attributes first; where it cannot be, the bytes are copied in. True
    // once the bytes, and any new name, are on the output's disk.
    [[nodiscard]] bool putInto(const std::string& path, std::FILE* stream);

private:
    enum class Replaced {
        done,       // the staging file is the output, on the disk
        notHere,    // it cannot take the output's place: nothing has changed
        unwritable, // the disk did not take the bytes or the name
    };

    [[nodiscard]] Replaced replace(const std::string& path, std::FILE* stream);
    // Copies the bytes into `stream`. A file is truncated first, only once
    // it is known to have room, and keeps its holes; each stretch copied is
    // given back by the staging file, so the copy needs little more room
    // than the output.
    [[nodiscard]] bool copyInto(std::FILE* stream);

    // True when the room for all of the file is had.
    bool makeBeside(const std::string& folder, const std::string& outputName);
    void makeReplacement(const std::string& folder, const std::string& outputName);
    void makeWherever(const std::string& folder, const std::string& outputName, Purpose purpose);
    void discard();
    // Whether the file is of the output's size, made so if it is not.
    [[nodiscard]] bool sized();

    int file_ = -1;
    std::uint64_t size_ = 0;
    Purpose purpose_;
    std::uint64_t written_ = 0; // bytes written, blocks of zeros left out
    std::uint64_t end_ = 0;     // where the last of them ends
    std::string hidden_;        // a hidden name it has until named, if any
    bool replaces_ = false;     // made beside an existing output to replace it
};

// The hidden names a staging file for the output `outputName` tries, each
// followed by six random letters: ".<name>.orepack-", its name cut at a whole
// character to fit the folder's longest name, then ".orepack-" for a file
// system that refuses even that.
std::array<std::string, 2> hiddenStems(std::string_view outputName, platform::NameLimit limit);

// What decides whether an existing output may be truncated for a rewrite:
// plain facts, gathered from the output's file system.
struct RewriteFacts {
    std::uint64_t size = 0;      // the new output's bytes
    std::uint64_t sizeLimit = 0; // the largest file this process may write
    std::uint64_t data = 0;      // those of them outside blocks of zeros
    platform::Room room;         // the output's file system
    std::uint64_t freed = 0;     // what truncating the old output gives back
    // The staging file is on the output's file system and gives back each
    // stretch once it is copied.
    bool stagingGivesBack = false;
};

// The bytes a rewrite takes at its peak beyond what the file system has
// now, the old output's counted as free.
std::uint64_t roomNeeded(const RewriteFacts& facts);

// Whether the new bytes fit once the old ones are gone: the rewrite can
// then fail only by an error of the disk, never for want of room.
bool hasRoomForRewrite(const RewriteFacts& facts);

// Whether the existing output open on `output` may be truncated for `size`
// new bytes, `data` of them outside blocks of zeros, held in the staging
// file `staging` (-1 when they are in memory): by the rule above, and
// where the file system can tell, by the file system itself. Every way
// that truncates an existing output asks this first.
bool mayTruncate(int output, std::uint64_t size, std::uint64_t data, int staging);

// Wait until the bytes of the output open on `output` are on its disk (with
// `withAttributes` its owner, mode and attributes too), and the name `path`
// it has just taken: status 0 means the output survives a power cut. False
// when the disk reports an error only now. A build for measuring what this
// costs (OREPACK_DURABLE off) skips the waits.
[[nodiscard]] bool settle(int output, bool withAttributes = false);
[[nodiscard]] bool settleName(int output, const std::string& path);
