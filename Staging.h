#pragma once

#include "Plan.h"
#include "Worker.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A file holding the unpacked bytes until they are verified, so that memory
// use stays small whatever the output's size. It is made where a stage of
// the plan (Plan.h) says; where it cannot be had, `ready` is false and the
// next stage is tried. It is gone when the object goes away, and when the
// run is ended by a signal that ends runs; only SIGKILL or a crash of the
// machine can leave one behind, and only one with a hidden name.
class StagingFile {
public:
    // `stage` is besideToName, besideToReplace or nameless.
    StagingFile(const Stage& stage, const Plan& plan, std::string outputName, std::uint64_t size);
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
    void punchHole(std::uint64_t offset, std::uint64_t length);

    // Makes the file the output's size, once every byte is written.
    [[nodiscard]] bool complete();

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

    enum class Replaced {
        done,       // the step is done: the staging file is ready to take the
                    // output's place, or has taken it and is on the disk
        notHere,    // it cannot take the output's place: nothing has changed
        unwritable, // the disk did not take the bytes or the name
    };

    // For a lone existing output at `path`, open on `output` (for writing or
    // only for reading): takes its owner, mode and attributes, and puts them
    // on the disk with the bytes.
    [[nodiscard]] Replaced prepareReplacement(const std::string& path, int output);

    // Then takes the output's name in one rename, the name on the disk
    // before this returns. The output may have been closed in between.
    [[nodiscard]] Replaced takePlace(const std::string& path);

    // Copies the bytes into the output open on `output`, a file already cut
    // short (see rewriteInPlace in Output.cpp), keeping its holes: a hole
    // is punched for each chunk once copied, so the copy needs little more room
    // than the output. A device or a FIFO gets every byte in order.
    [[nodiscard]] bool copyInto(int output);

    [[nodiscard]] int descriptor() const
    {
        return file_;
    }
    // The bytes written, blocks of zeros left out.
    [[nodiscard]] std::uint64_t written() const
    {
        return written_;
    }

    enum class State { absent, filling, filled, prepared, named, copied };

private:
    [[nodiscard]] bool moves(State from, State to);
    // True when the room for all of the file is had.
    bool makeBeside(const std::string& folder);
    void makeReplacement(const std::string& folder);
    void makeNameless(const std::vector<std::string>& folders);
    [[nodiscard]] int namelessFileIn(const std::string& folder) const;
    void discard();

    State state_ = State::absent;
    int file_ = -1;
    std::uint64_t size_ = 0;
    Staging staging_;
    std::string outputName_;
    bool hiddenNamesBeside_ = true;
    NameSync nameSync_ = NameSync::folder;
    std::string besideFolder_;  // the output's folder
    std::uint64_t written_ = 0; // bytes written, blocks of zeros left out
    std::uint64_t end_ = 0;     // where the last of them ends
    std::string hidden_;        // a hidden name it has until named, if any
    // Syncs while the bytes still come (see write()), for a large output.
    std::optional<BackgroundSync> earlySyncs_;
    std::uint64_t unsynced_ = 0; // bytes written since the last began
    [[nodiscard]] bool earlySyncsHeld();
};

// The hidden names a staging file for the output `outputName` tries, each
// followed by six random letters: ".<name>.orepack-", or where the name and
// those letters would not fit the folder's longest name, the name cut at a
// whole character with "~" and eight hex digits that stand for the whole
// name; then ".orepack-<those digits>-" for a file system that refuses even
// that. Each is made for this output name alone.
std::array<std::string, 2> hiddenStems(std::string_view outputName, platform::NameLimit limit);

// Whether `name`, found beside the output `outputName`, is one of `stems`
// and six letters or digits, and not the output's own name.
bool isStagingName(std::string_view name, std::string_view outputName,
                   std::span<const std::string> stems);

// Removes each file beside the output `outputName` in `folder` that a run
// left behind and no live run holds (see isAbandoned in Plan.h).
void removeAbandoned(const std::string& folder, const std::string& outputName);

// Whether the existing output open on `output` may be truncated for `size`
// new bytes, `data` of them outside blocks of zeros, held in the staging
// file `staging` (-1 when they are not in a file): by the room rule
// (Plan.h), and where the file system can tell, by the file system itself.
bool mayTruncate(int output, std::uint64_t size, std::uint64_t data, int staging);

// Wait until the bytes of the output open on `output` are on its disk (with
// `withAttributes` its owner, mode and attributes too), and the name `path`
// it has just taken, made to last as `how` says: status 0 means the output
// survives a power cut. False when the disk reports an error only now. A
// build for measuring what this costs (OREPACK_DURABLE off) skips the waits.
[[nodiscard]] bool syncBytes(int output, bool withAttributes = false);
[[nodiscard]] bool syncName(int output, const std::string& path, NameSync how);
