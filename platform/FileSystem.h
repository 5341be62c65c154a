#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Files: the streams the input and the output are read and written through,
// and the primitives a staging file (Staging.h) is made of. Each system
// gives what it has; where the bytes wait and how they reach the output is
// decided in Plan.cpp (decide() and next()). A staging file is a descriptor
// here: the system's own on Linux, a C runtime descriptor over the file's
// handle on Windows.
namespace platform {

// Opens `path` for reading in binary mode. A FIFO with no writer does not
// block the open. Null, with errno set, when it cannot be opened.
std::FILE* openForReading(const char* path);

// Opens `path` for writing, created with mode 0666 less the umask as
// fopen(path, "wb") does; an existing file keeps its bytes until the caller
// cuts it short. `created` tells whether this call made the file. -1, with
// errno set, on failure.
int openForWriting(const char* path, bool& created);

// Why an open of the existing file `path` for writing would fail, learnt
// without opening it (errno's value), 0 where it would not: the refusals of
// permission, of a read-only file system and of an immutable file. Only
// where capabilities.replacesOpenFiles.
int writeRefusal(const std::string& path);

// Opens the existing file `path` to read its attributes, not following a
// final symbolic link; -1 on failure.
int openToRead(const std::string& path);

// Closes a descriptor of the forms above; false when written data never
// reached the file.
[[nodiscard]] bool closeFile(int file);

// Waits until no other run holds the output open on `file` (a regular
// file opened for writing), then holds it until it is closed: an open file
// description lock on Linux, a byte-range lock on Windows. Nothing where the
// file system keeps no locks.
void lockForWriting(int file);

// Whether `path`, links followed, still leads to the file open on `file`.
bool stillLeadsTo(const std::string& path, int file);

[[nodiscard]] bool seek(std::FILE* stream, std::int64_t offset, int origin);
[[nodiscard]] std::int64_t tell(std::FILE* stream);

// --- What each system can do, and what it tells of a path -----------------

struct Capabilities {
    // Files with no name at all (Linux's O_TMPFILE), where a file system has
    // them.
    bool unnamedFiles = false;
    // A file may be renamed over another that is open: Windows refuses
    // to rename over a file anyone holds open (short of POSIX semantics,
    // which Wine, where the tests run, lacks), so there the output is closed
    // just before.
    bool replacesOpenFiles = false;
    // Whether the program counts on the room of holes a staging file
    // punches when it decides where to stage and whether a rewrite fits:
    // Windows treats a punched hole as a request that the system may ignore.
    bool countsOnPunchedHoles = false;
};
// Windows makes no file without a name.
#ifdef _WIN32
inline constexpr Capabilities capabilities{};
#else
inline constexpr Capabilities capabilities{
    .unnamedFiles = true, .replacesOpenFiles = true, .countsOnPunchedHoles = true};
#endif

// What a file system tells of its room, asked through a file on it.
struct Room {
    std::uint64_t available = 0; // free bytes any user may take
    std::uint64_t free = 0;      // free bytes, a reserve kept for the superuser counted
    bool mayUseReserve = false;  // whether this process may take that reserve
    std::uint64_t cluster = 1;   // the unit room is handed out in
    bool keepsHoles = false;     // zeros never written take no room in its files
    // One byte of bookkeeping (extent trees, indirect blocks) for every this
    // many bytes of data; 0 where the file system needs none per file.
    std::uint64_t bookkeepingPer = 0;
};

// An existing regular file, as the system tells of it without opening it
// for writing.
struct FileFacts {
    // One name, not a symbolic link, not mounted over a name of its own; on
    // Windows also no reparse point, no named streams (which a replacement
    // would lose) and neither compressed, encrypted nor sparse.
    bool lone = false;
    // Owned by this process's user (on Windows, the owner a new file of its
    // gets), or this process may give files to any.
    bool ours = false;
    // Append-only or immutable: no other file may take its name.
    bool keepsItsName = false;
    // On an overlay: an open for writing first copies all of its bytes into
    // the upper layer, an open that truncates none.
    bool copiedUpByWrites = false;
};
FileFacts factsOfFile(const std::string& path);

// A folder a staging file may go in.
struct FolderFacts {
    std::string path;
    // Append-only or immutable: a name made in it cannot be taken away.
    bool keepsNames = false;
    // This process may open it, and so sync its names.
    bool syncable = true;
    // A file's own sync makes the name it has just taken last too (the
    // journaling file systems: ext4, xfs, btrfs).
    bool namesSyncWithFiles = false;
    // Its files are pages of memory (tmpfs, ramfs), which count against a
    // container's memory limit.
    bool memoryBacked = false;
    // A rename over an existing name is one step of the file system's
    // journal, so a power cut leaves one file or the other under the name:
    // not on FAT and exFAT, which keep no journal (on Windows only NTFS and
    // ReFS say so).
    bool replacesInOneStep = true;
    std::optional<Room> room;
};
FolderFacts factsOfFolder(const std::string& folder);

// --- Making and naming files ----------------------------------------------

// What a call that gives a file a name met.
enum class Named {
    done,    // the file now has the name
    taken,   // something has that name already: nothing has changed
    badName, // the file system refuses the name's form (too long, a character
             // it does not take): nothing has changed
    failed,  // the system refused: nothing has changed
};

// How long a name a file is made or linked with lasts.
enum class Lifetime {
    // Not past the making: the name is gone at once (Linux) or when the file
    // is closed (Windows), and no one can open the file by it.
    nameless,
    // Until the file is renamed, or the name taken away: it goes however the
    // run ends, but for SIGKILL on Linux.
    untilNamed,
    // For good.
    kept,
};

// A file with no name at all in `folder` (Linux's O_TMPFILE), locked as a
// live run's; -1 where the file system has none. Only where
// capabilities.unnamedFiles.
int makeUnnamedFile(const std::string& folder);

// The file `path`, made only if nothing has that name: hidden, readable by
// the user alone, and locked as a live run's (an open file description lock
// on Linux, a handle shared with no one on Windows). With
// Lifetime::untilNamed it also carries the staging mark, by which a later
// run knows a file left behind (carriesMark()): an extended attribute on
// Linux, where the file system keeps them (else the name alone tells), the
// hidden attribute on Windows.
// `taken` too when another run took the file for abandoned before it was
// locked: another name will do. To be called while the ending signals are
// held.
struct MadeFile {
    int file = -1;
    Named named = Named::failed;
};
MadeFile makeFile(const std::string& path, Lifetime lifetime);

// Gives a file with no name (makeUnnamedFile) the name `path`, never
// replacing anything. Only where capabilities.unnamedFiles; with
// Lifetime::untilNamed the file is marked as makeFile's before it has the
// name, and the call is made while the ending signals are held.
Named linkFile(int file, const std::string& path, Lifetime lifetime);

// Gives the file open on `file`, with the hidden name `from` (made or linked
// with Lifetime::untilNamed), the name `to` instead, which it then keeps for
// good, the staging mark gone with the hidden name. Without `replacing`,
// never replacing anything, and with the mode a new file gets on Linux; with
// it, in one step, the file that had the name gone. On Windows the file is
// shown then, with the attributes (hidden, system, not indexed) of the file
// it replaced. On any failure nothing has changed.
Named renameFile(int file, const std::string& from, const std::string& to, bool replacing);

// Takes the name `path` away again if it still names the file open on
// `file`, and nothing else: a staging file's hidden name, a file this run
// named or created and could not fill or sync. On Windows the file goes
// once it is closed.
void unname(int file, const std::string& path);

// The names in `folder` of what may be regular files: links, folders and
// other kinds the listing tells are left out. Empty when it cannot be read.
std::vector<std::string> filesIn(const std::string& folder);

// An existing regular file `name` in `folder`, opened for writing without
// following a link and held against every other open that asks the same,
// without waiting (an open file description lock on Linux; an open that
// shares nothing on Windows), while its name still leads to it. `refused`
// when another open holds it; where the file system keeps no locks, or
// forwards them all as its own, the hold is granted to every open.
struct HeldFile {
    int file = -1;
    bool refused = false;
};
HeldFile holdFile(const std::string& folder, const std::string& name);

struct FileStatus {
    bool regular = false;
    std::uint64_t links = 0; // names that lead to it
};
std::optional<FileStatus> statusOf(int file);

// Whether the file carries the staging mark; none where the file system
// keeps no marks (extended attributes on Linux; on Windows the hidden
// attribute is the mark).
std::optional<bool> carriesMark(int file);

// --- Room ------------------------------------------------------------------

// Sets the file's size: zeros past what was written, or cut short.
[[nodiscard]] bool setSize(int file, std::uint64_t size);

// Lets the file keep holes where nothing is written, where the file system
// marks such files (Windows' sparse files; every Linux file may have them).
void allowHoles(int file);

enum class Reservation {
    reserved,      // the room for the whole size is the file's
    noRoom,        // the file system said there is not that much room
    cannotReserve, // the file system reserves no room ahead, or the file may have holes
    refused,       // the file system refused for another reason
    unusable,      // the file could not even be given its size
};
// Gives the file its size and reserves the room for all of it where the
// file system can (fallocate). Whatever a refused call took is given back.
Reservation reserve(int file, std::uint64_t size);

// Whether punching a hole in the file gives the room of the range back:
// asked without changing anything.
bool punchesHoles(int file, std::uint64_t size);

// Punches a hole in a range whose bytes stay zero, where the file system
// can: its room goes back to the file system. The bytes read as zero either
// way.
void punchHole(int file, std::uint64_t offset, std::uint64_t length);

std::optional<Room> roomOf(int file);

// Bytes that truncating the file open on `file` really gives back to its
// file system; none when the system cannot tell.
std::optional<std::uint64_t> freedByTruncating(int file);

// Asks the file system to confirm that `bytes` more can be written to the
// file, quotas counted, by reserving them past its end and giving them back
// at once: `reserved` when they could be had, `noRoom` when not,
// `cannotReserve` where the file system cannot tell.
Reservation confirmRoom(int file, std::uint64_t bytes);

// The largest file this process may write (a limit set with ulimit -f).
std::uint64_t largestFileSize();

bool onSameVolume(int file, int other);

// --- Bytes -----------------------------------------------------------------

[[nodiscard]] bool writeAt(int file, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Copies what `from` holds in [offset, offset + length) to the same offsets
// of `to`, leaving holes out: through the kernel where it can.
[[nodiscard]] bool copyData(int from, std::uint64_t offset, std::uint64_t length, int to);

// Writes every byte of the first `size`, zeros too, in order, to a device
// or a pipe.
[[nodiscard]] bool streamAll(int from, std::uint64_t size, int to);

// Writes all of `bytes` where the file stands, and moves it on.
[[nodiscard]] bool writeOn(int file, std::span<const std::uint8_t> bytes);

// Whether the file is a regular file, rather than a device or a pipe.
inline bool isRegularFile(int file)
{
    const auto status = statusOf(file);
    return status && status->regular;
}

// --- Durability ------------------------------------------------------------

// Starts writing a range of the file to its disk without waiting for it, so
// that a sync later waits for the last chunk only.
void startWriteback(int file, std::uint64_t offset, std::uint64_t length);

// Waits until the file's bytes and size are on its disk, and with
// `withAttributes` its owner, mode and attributes too. True where the file
// cannot be synced (a FIFO, a terminal): there is nothing to wait for.
[[nodiscard]] bool syncData(int file, bool withAttributes = false);

// Waits until the names in the folder of `path` are on its disk; none when
// the folder cannot be opened to be synced.
[[nodiscard]] std::optional<bool> syncFolderOf(const std::string& path);

// Waits until everything written to the file system the file is on is on
// its disk.
[[nodiscard]] bool syncFileSystem(int file);

// --- Taking an existing file's place ---------------------------------------

// Gives the file `to` what the file `from` has beside its bytes. On Linux:
// owner and group, mode, ACLs and extended attributes, the flags chattr
// sets and the project ID; less what a write into `from` would drop (file
// capabilities, and set-id bits for a writer without the privilege to keep
// them). On Windows: the security descriptor (owner, group, and the access
// list with its inherited entries as they are); the attributes follow with
// the rename, and compression and encryption must be the same already.
// False when any of them could not be given as it is.
bool takeAttributes(int from, int to);

} // namespace platform
