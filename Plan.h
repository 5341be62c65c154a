#pragma once

#include "Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where the new bytes of an output wait until they are verified, and how
// they then reach the output path: decided once, before anything is made,
// by a pure function of what the system tells of the output path. Output.cpp
// gathers the facts and carries the plan out; Staging.cpp makes the files.

// What the system tells of the output path before the run makes anything.
struct OutputFacts {
    platform::OutputTarget::Kind kind = platform::OutputTarget::Kind::absent;
    std::uint64_t size = 0;                       // of the new output
    platform::FileFacts file;                     // the existing output, when it is a regular file
    platform::FolderFacts folder;                 // the folder the output is in or is to be made in
    std::vector<platform::FolderFacts> temporary; // where else a nameless file may go
    platform::Capabilities system;
};

// What the output path holds before the run, in the cases whose bytes
// reach it in different ways.
enum class PathHolds {
    nothing,      // the new output takes the name
    loneFile,     // replaced in one rename by a new file
    anyOtherFile, // rewritten in place
    deviceOrFifo, // written to in order; the null device not at all
};

// The cases' names, in order, as the manual's FILES section heads them.
inline constexpr std::array<std::string_view, 4> pathHoldsNames{
    "nothing", "a lone file", "any other existing file", "a device or a FIFO"};

PathHolds whatPathHolds(const OutputFacts& facts);

// Where the bytes are staged until they are verified.
enum class Staging {
    // A file in the output's folder that takes the new output's name.
    besideToName,
    // A file beside a lone existing output that takes its place in one
    // rename, having taken its owner, mode and attributes; copied into the
    // output where the rename cannot be made after all.
    besideToReplace,
    // A file no one can open by a name, in the first of `folders` with room
    // for all of it (failing that, the first at all); copied into the output.
    nameless,
    // All of the output in memory, then written into it.
    memory,
    // Nowhere: only the CRC-32 is taken, and should the output open after
    // all, the payload is decoded again into it.
    nowhere,
    // Nowhere at all: the bytes are only verified (the null device).
    discarded,
};

struct Stage {
    Staging staging = Staging::discarded;
    std::vector<std::string> folders; // for the stages that make a file
};

// How a name the output takes is made to last: by syncing its folder, by
// the file's own sync where the file system journals the name with it (and
// on Windows, which renames a file through its handle), or by syncing the
// whole file system where nothing narrower is known to.
enum class NameSync { folder, file, fileSystem };

struct Plan {
    // The stages in order of preference: the first whose bytes can be held is
    // taken. Each later one needs less of the system.
    std::vector<Stage> stages;
    // The folder the output is in or is to be made in; empty where it has
    // none a file could be made in (a stream of a file on Windows).
    std::string folder;
    // Whether a staging file may have a hidden name in the output's folder
    // at all: not where a name once made cannot be taken away again.
    bool hiddenNamesBeside = true;
    NameSync nameSync = NameSync::folder;
    // Whether the output may be opened for writing before it is replaced, to
    // learn whether it could be written: not where the open itself copies
    // all of the old bytes (an overlay's lower layer).
    bool openBeforeReplacing = true;
    // Whether the output is closed again before the new file takes its
    // name: where a rename over an open file is refused (Windows).
    bool closeBeforeReplacing = false;
};

Plan decide(const OutputFacts& facts);

// The steps that put the verified bytes at the output path, one after
// another: each acts once, and what it met decides the next (`next`). Only
// a step that ends the run ever leaves anything at the output path changed.
enum class Step {
    // The payload decoded again into a staging file beside a new output,
    // when its folder takes one after all (the `nowhere` stage).
    stageAgain,
    // A new output: the staging file takes its name, replacing nothing, its
    // bytes synced before the name and the name synced before the end.
    nameNew,
    // The output opened for writing and locked, which meets every refusal a
    // write would (an append-only file, a read-only file on Windows).
    openToReplace,
    // Where that open would copy all of the old bytes (an overlay's lower
    // layer), whether a write would be refused is asked instead.
    askWritable,
    // The output opened only to read, and held through the rename.
    openToRead,
    // The output is still lone and ours: the staging file takes its owner,
    // mode and attributes and is synced with them.
    takeAttributes,
    // The output closed before the rename, where a rename over an open file
    // is refused.
    closeOutput,
    // The staging file renamed over the output, the name synced.
    renameOver,
    // The output opened for writing (the one held already, if any), made
    // where it is absent.
    openToWrite,
    // The bytes written into a file the open made, its name synced.
    fillNew,
    // The existing output rewritten in place: cut short only once the new
    // bytes are known to fit; a device or a FIFO just takes them.
    rewrite,
    // The null device opened and closed: the bytes go nowhere.
    openNullDevice,
    // The ends.
    done,
    unopenable, // the output could not be opened; why is printed
    unwritable, // the disk did not take the bytes or the name
};

// What a step met.
enum class Outcome {
    ok,
    created, // an open made the file
    taken,   // the name is another file's
    refused, // the system refused: nothing has changed
    running, // the output is a program that runs, which may not be written
    failed,  // the disk failed: the bytes or the name did not reach it
};

// Where the steps stand: the step to take, and what the plan and the steps
// so far have told.
struct Progress {
    Step step = Step::unwritable;
    bool openBeforeReplacing = true;   // the plan's
    bool closeBeforeReplacing = false; // the plan's
    // The payload is decoded again while the output is written (the
    // `nowhere` stage): a file the open made is then removed by a signal that
    // ends the run, which could not be held back for that long.
    bool decodesAgain = false;
    // The output was refused for writing as a program that runs: it may
    // only be replaced, never rewritten.
    bool running = false;
};

// Where the steps start for the stage taken.
Progress start(Staging staging, const Plan& plan);

// Where they stand once the step taken met `outcome`.
Progress next(Progress progress, Outcome outcome);

inline bool ends(Step step)
{
    return step == Step::done || step == Step::unopenable || step == Step::unwritable;
}

// What decides whether an existing output may be truncated for a rewrite:
// plain facts, gathered from the output's file system.
struct RewriteFacts {
    std::uint64_t size = 0;      // the new output's bytes
    std::uint64_t sizeLimit = 0; // the largest file this process may write
    std::uint64_t data = 0;      // those of them outside blocks of zeros
    platform::Room room;         // the output's file system
    std::uint64_t freed = 0;     // what truncating the old output gives back
    // The staging file is on the output's file system and punches a hole
    // for each chunk once it is copied.
    bool stagingPunchesHoles = false;
};

// The bytes this process may still write on a file system.
std::uint64_t usable(const platform::Room& room);

// The bytes a rewrite takes at its peak beyond what the file system has
// now, the old output's counted as free.
std::uint64_t roomNeeded(const RewriteFacts& facts);

// Whether the new bytes fit once the old ones are gone: the rewrite can
// then fail only by an error of the disk, never for want of room.
bool hasRoomForRewrite(const RewriteFacts& facts);

// Whether a file of `size` bytes fits beside what the file system holds now.
bool hasRoomBeside(std::uint64_t size, const platform::Room& room);

// What is learnt of a file found in the output's folder under a name made
// for the output, held where it could be.
struct LeftoverFacts {
    bool regular = false; // a regular file, not a link
    bool oneName = false; // no other name leads to it
    // This run holds it, and the name still led to it then: no live run
    // holds it.
    bool unheld = false;
    // A second open of the file was refused a hold of its own meanwhile.
    // Where it is not (a FUSE file system that forwards every lock as its
    // own, some network file systems), a hold proves nothing.
    bool lockSeen = false;
    bool marksKept = true; // the file system keeps the staging mark at all
    bool marked = false;   // the file carries it
};

// Whether a file found beside the output under a name made for it is a
// staging file that a run left behind and no live run holds: proven by its
// lock, on a file system whose locks are seen, and by the staging mark
// where the file system keeps one. Whatever its owner and mode, which it
// may have taken from the output it was to replace.
bool isAbandoned(const LeftoverFacts& facts);
