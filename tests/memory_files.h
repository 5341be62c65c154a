#pragma once

// A file system in memory behind the program's own platform headers
// (platform/FileSystem.h, Path.h, Signals.h), linked in place of a system's
// sources: the output's whole life runs in process, as any user, on every
// build. It keeps what was written apart from what was synced, as a disk
// does, and can stop at any call, after which nothing more reaches the disk
// and every call fails: what it then holds on disk is what a power cut at
// that call would leave, and what the program sees is what a kill there
// would leave. A signal that ends the run can arrive before any call, and
// removes what the program armed for it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace memory {

using Bytes = std::vector<std::uint8_t>;

struct Inode {
    Bytes data;                   // as written
    std::optional<Bytes> durable; // as last synced; none before the first sync
    bool device = false;          // a character device rather than a regular file
    bool marked = false;          // carries the staging mark
    unsigned mode = 0644;
    int lockedBy = -1; // the descriptor holding the lock, if any
};

struct Disk {
    // Each name and the file it leads to: `names` as the program sees them,
    // `durableNames` as a power cut would leave them.
    std::map<std::string, std::shared_ptr<Inode>> names;
    std::map<std::string, std::shared_ptr<Inode>> durableNames;
    std::vector<std::string> folders; // those that exist, "/d" and the like

    bool unnamedFiles = true; // files with no name (Linux's O_TMPFILE)
    // Whether a lock held through one open is seen by another: not on a
    // FUSE file system that forwards every lock as its own.
    bool locksSeen = true;
    // The names a signal that ends the run would remove meanwhile (a
    // staging file's hidden name, a new output being filled), each with the
    // file it must still lead to.
    std::map<std::string, std::shared_ptr<Inode>> removedOnSignal;
    // The call before which a signal that ends the run arrives. It takes
    // effect at once, or, while the run holds such signals back, once the
    // last hold ends: the names armed for it go, and the run ends, so that
    // nothing more reaches the disk and every call fails.
    std::optional<std::size_t> signalAt;
    int signalsHeld = 0;
    bool signalWaits = false;

    // The calls made so far, each by the platform function's name, and the
    // call at which the disk stops: from then on nothing more reaches it
    // and every call fails.
    std::vector<std::string> calls;
    std::optional<std::size_t> stopAt;
    bool stopped = false;
    // Called before the call of that name, once: to make a name appear
    // meanwhile, to fail it (return false), ...
    std::map<std::string, std::function<bool()>> before;
};

// Two runs at once, taking turns call by call: `run` (0 or 1) is the run
// of the calling thread, and the first run makes `first` calls before the
// turns alternate. A run that waits for a lock gives its turn up. Each
// run's thread calls takeTurns() first and endTurns() once its run is over.
void startTurns(std::size_t first);
void takeTurns(int run);
void endTurns();

// The one disk the platform functions work on; cleared by each test.
Disk& disk();
void reset();

// The run that stopped is over, as a process ends: its files close, their
// locks with them, and its unnamed files go; the names stay as they were
// (no power was cut) and the disk takes calls again, for the next run.
void endRun();

// A file with `bytes` under `path`, synced long ago.
void put(const std::string& path, const Bytes& bytes);

// The bytes under `path`, as the program sees them or as a power cut leaves
// them; none where the name leads nowhere.
std::optional<Bytes> current(const std::string& path);
std::optional<Bytes> afterPowerCut(const std::string& path);

// The names in `folder` as a power cut leaves them.
std::vector<std::string> durableNamesIn(const std::string& folder);
std::vector<std::string> namesIn(const std::string& folder);

} // namespace memory
