// The platform's files, paths and signals over the disk in memory of
// memory_files.h. Every call is counted; once the disk has stopped, a call
// changes nothing and fails as a disk that has lost its power fails.

#include "memory_files.h"

#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <mutex>
#include <utility>

namespace memory {

namespace {

struct Opened {
    // Shared with the names that lead to the file, so an open goes on working after its name is
    // removed or given to another file.
    std::shared_ptr<Inode> inode;
    // Only writeOn uses and moves this; writeAt and copyData are given their offset.
    std::uint64_t position = 0;
};

// Whose turn it is, where two runs take turns.
struct Turns {
    // Apart from the disk's own guard, so that a run waiting for its turn does not keep the other
    // from finishing its call.
    std::mutex guard;
    std::condition_variable changed;
    bool on = false;
    int turn = 0;
    // Set by endTurns. Once one run is over, the other no longer waits.
    std::array<bool, 2> over{};
    std::size_t first = 0; // calls of run 0 before the turns alternate
    std::size_t firstMade = 0;
};

Turns& turns()
{
    static Turns whole;
    return whole;
}

// The run this thread makes calls for, 0 or 1. At -1 the thread neither waits for a turn nor
// passes one on.
thread_local int myRun = -1;
thread_local int depth = 0; // calls under way in this thread, one within another

void waitForTurn()
{
    Turns& all = turns();
    std::unique_lock lock(all.guard);
    all.changed.wait(lock, [&all] {
        return !all.on || myRun < 0 || all.turn == myRun || all.over.at(1 - myRun);
    });
}

void passTurn()
{
    Turns& all = turns();
    {
        const std::lock_guard lock(all.guard);
        if (!all.on || myRun < 0) {
            return;
        }
        // The turn stays with run 0 for its first calls. With first = 2, its calls 1 and 2 return
        // here and the third passes the turn, so run 1 starts after three calls.
        if (myRun == 0 && all.firstMade < all.first) {
            ++all.firstMade;
            return;
        }
        // A run that is over would never hand the turn back, so it is not given one.
        if (!all.over.at(1 - myRun)) {
            all.turn = 1 - myRun;
        }
    }
    all.changed.notify_all();
}

struct State {
    // Recursive, since a platform function may call another while it holds the disk, as streamAll
    // does with writeOn.
    std::recursive_mutex guard;
    Disk disk;
    std::map<int, Opened> files;
    // Not set back by reset or endRun, so a number kept from an earlier run never leads to a file
    // opened later.
    int nextFile = 100;
};

State& state()
{
    static State whole;
    return whole;
}

std::string folderOf(const std::string& path)
{
    // "/d/x" gives "/d", and a bare "x" gives ".".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string nameIn(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<Inode> named(const std::string& path)
{
    // Paths are compared as they are written: another spelling of the same path finds nothing and
    // gives null.
    const auto found = state().disk.names.find(path);
    return found == state().disk.names.end() ? nullptr : found->second;
}

// A signal that ends the run takes effect: each name armed for it goes
// where it still leads to its file, as the program's handler removes it,
// and the run is over.
void endBySignal()
{
    Disk& disk = state().disk;
    for (const auto& [path, inode] : disk.removedOnSignal) {
        if (named(path) == inode) {
            // Only the current name goes. One that had reached the disk stays in durableNames, as
            // a removal is lost in a power cut until its folder is synced.
            disk.names.erase(path);
        }
    }
    disk.removedOnSignal.clear();
    disk.stopped = true;
}

// Counts the call `name`; false, with errno set, once the disk has stopped
// or the test fails the call.
bool goes(const char* name)
{
    Disk& disk = state().disk;
    // Counted before anything can fail it, so calls made after the stop are in the list too. The
    // caller must hold the disk's guard.
    disk.calls.emplace_back(name);
    // With stopAt = 3, calls 1 and 2 go through and the third is the first to fail.
    if (disk.stopAt && disk.calls.size() >= *disk.stopAt) {
        disk.stopped = true;
    }
    // The signal arrives once, and not on a disk that has already stopped. While signals are held
    // it is only noted and this call goes on; otherwise the disk stops and this very call fails.
    if (disk.signalAt && disk.calls.size() >= *disk.signalAt && !disk.stopped) {
        disk.signalAt.reset();
        if (disk.signalsHeld > 0) {
            disk.signalWaits = true;
        } else {
            endBySignal();
        }
    }
    if (disk.stopped) {
        errno = EIO;
        return false;
    }
    if (const auto hook = disk.before.find(name); hook != disk.before.end()) {
        // Copied and taken out before it runs: the hook acts on one call only, and a call of the
        // same name made from within it does not start it again.
        const auto call = hook->second;
        disk.before.erase(hook);
        if (!call()) {
            // The hook can choose the error by setting errno; EIO is used only where errno is 0.
            if (errno == 0) {
                errno = EIO;
            }
            return false;
        }
    }
    return true;
}

std::shared_ptr<Inode> inodeOf(int file)
{
    const auto found = state().files.find(file);
    return found == state().files.end() ? nullptr : found->second.inode;
}

// Longer than a name may be.
bool tooLong(const std::string& path)
{
    // Only the last part of the path counts: 255 characters pass, 256 do not.
    return nameIn(path).size() > platform::longestName().most;
}

bool folderExists(const std::string& folder)
{
    const auto& folders = state().disk.folders;
    return std::ranges::find(folders, folder) != folders.end();
}

int open(const std::shared_ptr<Inode>& inode)
{
    // Each open gets a number of its own, even for the same file, so that lockedBy can tell one
    // open from another.
    const int file = state().nextFile++;
    state().files[file] = Opened{inode, 0};
    return file;
}

std::uint64_t linksOf(const std::shared_ptr<Inode>& inode)
{
    // A file made without a name has 0 links; one that linkFile gave a second name has 2.
    return static_cast<std::uint64_t>(std::ranges::count_if(
        state().disk.names, [&](const auto& name) { return name.second == inode; }));
}

void write(Inode& inode, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    // A write past the end fills the gap with zeros: 10 bytes at offset 4096 of an empty file
    // leave 4106 bytes. Only the current contents change; the durable ones wait for a sync.
    if (inode.data.size() < offset + bytes.size()) {
        inode.data.resize(offset + bytes.size());
    }
    std::ranges::copy(bytes, inode.data.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

Disk& disk()
{
    // The reference is given out without the guard, so use it only while no other thread makes
    // calls.
    return state().disk;
}

void reset()
{
    State& whole = state();
    const std::lock_guard lock(whole.guard);
    whole.disk = Disk{};
    // The only folders there are unless a test adds some; making a file elsewhere fails.
    whole.disk.folders = {"/d", "/tmp"};
    whole.files.clear();
}

void endRun()
{
    State& whole = state();
    const std::lock_guard lock(whole.guard);
    // A named file outlives the run, and its lock would too: no later open has the same number to
    // release it, and lockForWriting would wait on it.
    for (const auto& [file, opened] : whole.files) {
        if (opened.inode->lockedBy == file) {
            opened.inode->lockedBy = -1;
        }
    }
    // The names and contents, current and durable, stay for the next run or for the test to look
    // at. Opens, locks and planned failures go.
    whole.files.clear();
    Disk& disk = whole.disk;
    disk.removedOnSignal.clear();
    disk.stopped = false;
    disk.stopAt.reset();
    disk.signalAt.reset();
    // The count starts again from zero, so no EndingSignalsHeld may outlive the run: its
    // destructor would take the count below zero.
    disk.signalsHeld = 0;
    disk.signalWaits = false;
    disk.calls.clear();
    disk.before.clear();
}

void put(const std::string& path, const Bytes& bytes)
{
    const std::lock_guard lock(state().guard);
    auto inode = std::make_shared<Inode>();
    inode->data = bytes;
    // The file counts as already synced, name and bytes, so it survives a power cut from the
    // start.
    inode->durable = bytes;
    state().disk.names[path] = inode;
    state().disk.durableNames[path] = inode;
}

std::optional<Bytes> current(const std::string& path)
{
    const std::lock_guard lock(state().guard);
    const auto inode = named(path);
    return inode ? std::optional(inode->data) : std::nullopt;
}

std::optional<Bytes> afterPowerCut(const std::string& path)
{
    const std::lock_guard lock(state().guard);
    // The name and the bytes have to be synced separately: syncFolderOf keeps the name, syncData
    // the bytes, and syncFileSystem both.
    const auto& names = state().disk.durableNames;
    const auto found = names.find(path);
    if (found == names.end()) {
        return std::nullopt;
    }
    // A name whose bytes never reached the disk leads to an empty file.
    return found->second->durable.value_or(Bytes());
}

namespace {

std::vector<std::string> listed(const std::map<std::string, std::shared_ptr<Inode>>& names,
                                const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& [path, inode] : names) {
        // Files in folders below this one are left out. The names come sorted, as the map keeps
        // them in order.
        if (folderOf(path) == folder) {
            found.push_back(nameIn(path));
        }
    }
    return found;
}

} // namespace

std::vector<std::string> durableNamesIn(const std::string& folder)
{
    const std::lock_guard lock(state().guard);
    return listed(state().disk.durableNames, folder);
}

std::vector<std::string> namesIn(const std::string& folder)
{
    const std::lock_guard lock(state().guard);
    return listed(state().disk.names, folder);
}

void startTurns(std::size_t first)
{
    Turns& all = turns();
    const std::lock_guard lock(all.guard);
    // To be called before either run makes a call. Each run's thread then calls takeTurns with 0
    // or 1, and endTurns when it is done.
    all.on = true;
    all.turn = 0;
    all.over = {};
    all.first = first;
    all.firstMade = 0;
}

void takeTurns(int run)
{
    myRun = run;
}

void endTurns()
{
    Turns& all = turns();
    {
        const std::lock_guard lock(all.guard);
        // A thread that never called takeTurns has -1 here, and at() throws. A run that ends
        // without coming here leaves the other waiting for good.
        all.over.at(myRun) = true;
        all.turn = 1 - myRun;
        if (all.over[0] && all.over[1]) {
            all.on = false;
        }
    }
    all.changed.notify_all();
    myRun = -1;
}

// One call of a platform function: it waits for its run's turn and holds
// the disk; the turn passes on once it is over. A call made within another
// is part of it.
class Call {
public:
    Call()
    {
        // The turn comes before the disk's guard: waiting with the guard held would block the run
        // whose turn it is. Only the outermost call waits.
        if (depth++ == 0) {
            waitForTurn();
        }
        lock_ = std::unique_lock(state().guard);
    }
    ~Call()
    {
        // The disk is let go before the turn passes, so that the other run finds it free.
        lock_.unlock();
        if (--depth == 0) {
            passTurn();
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call(Call&&) = delete;
    Call& operator=(Call&&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

} // namespace memory

namespace platform {

using memory::goes;
using memory::inodeOf;
using memory::named;
using memory::state;

namespace {

memory::Call guarded()
{
    // Built straight in the caller's variable, since a Call can be neither copied nor moved. The
    // caller has to keep it in a variable for as long as it needs the disk.
    return {};
}

} // namespace

// The disk in memory has no FILE streams, so opening one fails, and seek and tell below fail with
// it.
std::FILE* openForReading(const char* /*path*/)
{
    errno = ENOENT;
    return nullptr;
}

int openForWriting(const char* path, bool& created)
{
    const auto lock = guarded();
    // Set before the first way out, so that a failed call does not leave the caller with an old
    // value.
    created = false;
    if (!goes("openForWriting")) {
        return -1;
    }
    // An existing file is opened with its contents as they are, neither cut to nothing nor locked.
    if (const auto inode = named(path)) {
        return memory::open(inode);
    }
    if (!memory::folderExists(memory::folderOf(path))) {
        errno = ENOENT;
        return -1;
    }
    auto inode = std::make_shared<memory::Inode>();
    state().disk.names[path] = inode;
    created = true;
    return memory::open(inode);
}

int writeRefusal(const std::string& /*path*/)
{
    const auto lock = guarded();
    // The answer is EIO even where a hook set another errno.
    return goes("writeRefusal") ? 0 : EIO;
}

// No program runs from this disk.
int openToRead(const std::string& path)
{
    const auto lock = guarded();
    const auto inode = named(path);
    if (!goes("openToRead") || !inode) {
        return -1;
    }
    return memory::open(inode);
}

bool closeFile(int file)
{
    // The lock and the number are given up before the call is counted, so a close that fails, or
    // comes after the disk has stopped, still releases both.
    const auto lock = guarded();
    const auto inode = inodeOf(file);
    if (inode && inode->lockedBy == file) {
        inode->lockedBy = -1;
    }
    state().files.erase(file);
    return goes("closeFile");
}

// Waits while another open holds the file, as an open file description
// lock does.
void lockForWriting(int file)
{
    for (;;) {
        // Taken anew on each pass: the end of a pass frees the disk and hands on the turn, which
        // lets the other run close its file. Each try is counted, so a stopped disk ends the wait.
        const auto lock = guarded();
        if (!goes("lockForWriting")) {
            return;
        }
        const auto inode = inodeOf(file);
        // With locksSeen off, the lock is taken over from its holder, as if neither saw the
        // other's.
        if (inode->lockedBy < 0 || !state().disk.locksSeen) {
            inode->lockedBy = file;
            return;
        }
    }
}

bool stillLeadsTo(const std::string& path, int file)
{
    const auto lock = guarded();
    return goes("stillLeadsTo") && named(path) == inodeOf(file);
}

bool seek(std::FILE* /*stream*/, std::int64_t /*offset*/, int /*origin*/)
{
    return false;
}

std::int64_t tell(std::FILE* /*stream*/)
{
    return -1;
}

FileFacts factsOfFile(const std::string& path)
{
    const auto lock = guarded();
    FileFacts facts;
    // Looked up before the hook in goes can run, so a name that the hook removes is still found
    // here, though linksOf no longer counts it.
    const auto inode = named(path);
    if (goes("factsOfFile") && inode) {
        facts.lone = !inode->device && memory::linksOf(inode) == 1;
        facts.ours = true;
    }
    return facts;
}

namespace {

Room plentyOfRoom()
{
    Room room;
    // 1 TiB, however much has been written, so that room runs short only where a test fails a
    // call.
    room.available = room.free = std::uint64_t{1} << 40U;
    room.cluster = 4096;
    room.keepsHoles = true;
    return room;
}

} // namespace

FolderFacts factsOfFolder(const std::string& folder)
{
    const auto lock = guarded();
    FolderFacts facts;
    facts.path = folder;
    if (goes("factsOfFolder")) {
        facts.room = plentyOfRoom();
    }
    return facts;
}

int makeUnnamedFile(const std::string& folder)
{
    const auto lock = guarded();
    // The call is counted even where the disk offers no unnamed files.
    if (!goes("makeUnnamedFile") || !state().disk.unnamedFiles || !memory::folderExists(folder)) {
        return -1;
    }
    const int file = memory::open(std::make_shared<memory::Inode>());
    // Locked from the start, so holdFile cannot take it once linkFile gives it a name, as long as
    // locks are seen.
    inodeOf(file)->lockedBy = file;
    return file;
}

MadeFile makeFile(const std::string& path, Lifetime lifetime)
{
    const auto lock = guarded();
    MadeFile made;
    if (!goes("makeFile") || !memory::folderExists(memory::folderOf(path))) {
        return made;
    }
    if (memory::tooLong(path)) {
        made.named = Named::badName;
        return made;
    }
    // A name in use is never replaced here; the caller gets no open and can try another name.
    if (named(path)) {
        made.named = Named::taken;
        return made;
    }
    auto inode = std::make_shared<memory::Inode>();
    // Private until renameFile or takeAttributes sets another mode.
    inode->mode = 0600;
    inode->marked = lifetime == Lifetime::untilNamed;
    made.file = memory::open(inode);
    made.named = Named::done;
    inode->lockedBy = made.file;
    // A nameless file is only opened: it has no links, and its path stays free for others.
    if (lifetime != Lifetime::nameless) {
        state().disk.names[path] = inode;
    }
    if (lifetime == Lifetime::untilNamed) {
        // Signals arrive only in goes or when the last hold on them ends, so none can fall between
        // the name and its entry here.
        state().disk.removedOnSignal[path] = inode;
    }
    return made;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    const auto lock = guarded();
    // A failed call looks like an empty folder.
    return goes("filesIn") ? memory::listed(state().disk.names, folder)
                           : std::vector<std::string>();
}

HeldFile holdFile(const std::string& folder, const std::string& name)
{
    const auto lock = guarded();
    HeldFile held;
    // Looked up before the hook in goes can run: if the hook gives the name to another file, the
    // old one is opened, which stillLeadsTo can then tell.
    const auto inode = named(folder + "/" + name);
    if (!goes("holdFile") || !inode || inode->device) {
        return held;
    }
    // Does not wait as lockForWriting does; refused tells a file in use from one that is missing.
    if (inode->lockedBy >= 0 && state().disk.locksSeen) {
        held.refused = true;
        return held;
    }
    held.file = memory::open(inode);
    inode->lockedBy = held.file;
    return held;
}

std::optional<FileStatus> statusOf(int file)
{
    const auto lock = guarded();
    const auto inode = inodeOf(file);
    if (!goes("statusOf") || !inode) {
        return std::nullopt;
    }
    return FileStatus{!inode->device, memory::linksOf(inode)};
}

std::optional<bool> carriesMark(int file)
{
    const auto lock = guarded();
    return goes("carriesMark") && inodeOf(file)->marked;
}

bool setSize(int file, std::uint64_t size)
{
    const auto lock = guarded();
    if (!goes("setSize")) {
        return false;
    }
    // Bytes below the new size stay, and added ones are zero.
    inodeOf(file)->data.resize(size);
    return true;
}

void allowHoles(int /*file*/) {}

Reservation reserve(int file, std::uint64_t size)
{
    // No Call of its own: it shows up in the list of calls as setSize, and setSize takes the turn.
    return setSize(file, size) ? Reservation::reserved : Reservation::unusable;
}

bool punchesHoles(int /*file*/, std::uint64_t /*size*/)
{
    const auto lock = guarded();
    return goes("punchesHoles");
}

void punchHole(int file, std::uint64_t offset, std::uint64_t length)
{
    const auto lock = guarded();
    if (!goes("punchHole")) {
        return;
    }
    auto& data = inodeOf(file)->data;
    // The hole ends at the end of the file, whose size stays: in 100 bytes, a hole of 20 at offset
    // 90 clears bytes 90 to 99.
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, data.size());
    for (std::uint64_t at = offset; at < end; ++at) {
        data[at] = 0;
    }
}

std::optional<Room> roomOf(int /*file*/)
{
    const auto lock = guarded();
    return goes("roomOf") ? std::optional(plentyOfRoom()) : std::nullopt;
}

std::optional<std::uint64_t> freedByTruncating(int file)
{
    const auto lock = guarded();
    return goes("freedByTruncating") ? std::optional(inodeOf(file)->data.size()) : std::nullopt;
}

Reservation confirmRoom(int /*file*/, std::uint64_t /*bytes*/)
{
    const auto lock = guarded();
    // A failed call reads as a full disk, where reserve reports one as unusable.
    return goes("confirmRoom") ? Reservation::reserved : Reservation::noRoom;
}

std::uint64_t largestFileSize()
{
    return std::numeric_limits<std::uint64_t>::max();
}

bool onSameVolume(int /*file*/, int /*other*/)
{
    return true;
}

bool writeAt(int file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    const auto lock = guarded();
    if (!goes("writeAt")) {
        return false;
    }
    memory::write(*inodeOf(file), offset, bytes);
    return true;
}

bool copyData(int from, std::uint64_t offset, std::uint64_t length, int to)
{
    const auto lock = guarded();
    if (!goes("copyData")) {
        return false;
    }
    const auto& data = inodeOf(from)->data;
    // The bytes go to the same offset they came from, cut at the end of the source: 64 bytes at
    // offset 64 of a 100-byte file copy 36. An offset past the end copies nothing and still
    // succeeds.
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, data.size());
    if (end > offset) {
        memory::write(*inodeOf(to), offset, std::span(data).subspan(offset, end - offset));
    }
    return true;
}

bool streamAll(int from, std::uint64_t size, int to)
{
    const auto lock = guarded();
    // A copy, so that cutting or padding it with zeros to the asked size leaves the source alone.
    // The nested writeOn is the one call counted, within this call's turn.
    auto bytes = inodeOf(from)->data;
    bytes.resize(size);
    return writeOn(to, bytes);
}

bool writeOn(int file, std::span<const std::uint8_t> bytes)
{
    const auto lock = guarded();
    if (!goes("writeOn")) {
        return false;
    }
    auto& opened = state().files.at(file);
    memory::write(*opened.inode, opened.position, bytes);
    // The next writeOn through this open continues here, while other opens of the file keep their
    // own position.
    opened.position += bytes.size();
    return true;
}

// Nothing becomes durable here; only the syncs below do that.
void startWriteback(int /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

bool syncData(int file, bool /*withAttributes*/)
{
    const auto lock = guarded();
    if (!goes("syncData")) {
        return false;
    }
    const auto inode = inodeOf(file);
    // A snapshot, so later writes are lost in a power cut until the next sync. The file's name is
    // not made durable with it.
    inode->durable = inode->data;
    return true;
}

std::optional<bool> syncFolderOf(const std::string& path)
{
    const auto lock = guarded();
    if (!goes("syncFolderOf")) {
        return false;
    }
    const std::string folder = memory::folderOf(path);
    auto& durable = state().disk.durableNames;
    // Old names go first, so that removals last as well: after "/d/a" is renamed to "/d/b", the
    // sync drops the first and keeps the second. Other folders are left as they were.
    std::erase_if(durable,
                  [&](const auto& name) { return memory::folderOf(name.first) == folder; });
    for (const auto& [name, inode] : state().disk.names) {
        if (memory::folderOf(name) == folder) {
            durable[name] = inode;
        }
    }
    return true;
}

bool syncFileSystem(int /*file*/)
{
    const auto lock = guarded();
    if (!goes("syncFileSystem")) {
        return false;
    }
    state().disk.durableNames = state().disk.names;
    // Files with no name are not reached, so their bytes still need syncData.
    for (const auto& [name, inode] : state().disk.names) {
        inode->durable = inode->data;
    }
    return true;
}

void unname(int file, const std::string& path)
{
    const auto lock = guarded();
    // A name that by now leads to another file is left alone.
    if (goes("unname") && named(path) == inodeOf(file)) {
        state().disk.names.erase(path);
    }
    // Done even where the call failed: the path is no longer this file's to remove on a signal.
    state().disk.removedOnSignal.erase(path);
}

Named linkFile(int file, const std::string& path, Lifetime lifetime)
{
    const auto lock = guarded();
    if (!goes("linkFile")) {
        return Named::failed;
    }
    if (memory::tooLong(path)) {
        return Named::badName;
    }
    if (lifetime == Lifetime::untilNamed) {
        // Marked before the name is tried, so the mark stays on the file even where the name is
        // taken.
        inodeOf(file)->marked = true;
    }
    if (named(path)) {
        return Named::taken;
    }
    state().disk.names[path] = inodeOf(file);
    if (lifetime == Lifetime::untilNamed) {
        state().disk.removedOnSignal[path] = inodeOf(file);
    }
    return Named::done;
}

// A new file's mode is 0644 here.
Named renameFile(int file, const std::string& from, const std::string& to, bool replacing)
{
    const auto lock = guarded();
    if (!goes("renameFile") || named(from) != inodeOf(file)) {
        return Named::failed;
    }
    if (memory::tooLong(to)) {
        return Named::badName;
    }
    // Without replacing, a file already at the new name is kept and nothing changes.
    if (!replacing && named(to)) {
        return Named::taken;
    }
    const auto inode = inodeOf(file);
    inode->marked = false;
    // A file that replaces another keeps the mode it has by now, such as one from takeAttributes.
    if (!replacing) {
        inode->mode = 0644;
    }
    // The old name goes before the new one is set, so renaming a file to its own name keeps it.
    // Until the folder is synced, a power cut brings back the names as they were.
    state().disk.names.erase(from);
    state().disk.names[to] = inode;
    state().disk.removedOnSignal.erase(from);
    return Named::done;
}

bool takeAttributes(int from, int to)
{
    const auto lock = guarded();
    if (!goes("takeAttributes")) {
        return false;
    }
    // The mode is the only attribute that is carried over.
    inodeOf(to)->mode = inodeOf(from)->mode;
    return true;
}

OutputTarget examineOutput(const char* path)
{
    const auto lock = guarded();
    OutputTarget target;
    target.path = path;
    const auto inode = named(path);
    if (!goes("examineOutput") || !inode) {
        // The path is filled in but the kind keeps its default, for a missing file and a failed
        // call alike.
        return target;
    }
    target.kind = inode->device ? OutputTarget::Kind::special : OutputTarget::Kind::regular;
    return target;
}

std::optional<Place> placeOf(const std::string& path)
{
    // Works on the text alone, so it takes no turn, is not counted and goes on after the disk has
    // stopped.
    return Place{memory::folderOf(path), memory::nameIn(path)};
}

std::string pathIn(const std::string& folder, std::string_view name)
{
    return folder + "/" + std::string(name);
}

std::vector<std::string> temporaryFolders()
{
    return {"/tmp"};
}

NameLimit longestName()
{
    constexpr std::size_t most = 255;
    return {most, false};
}

void printLine(std::string_view line)
{
    std::cout << line << '\n';
}

// Nothing needs saving, as holding signals is only a count on the disk.
struct EndingSignalsHeld::Saved {};

EndingSignalsHeld::EndingSignalsHeld()
{
    // The guard alone, not a Call: holding signals takes no turn and is not among the calls a test
    // counts.
    const std::lock_guard lock(state().guard);
    ++state().disk.signalsHeld;
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    const std::lock_guard lock(state().guard);
    memory::Disk& disk = state().disk;
    // Holds may nest, and a signal that came meanwhile takes effect when the last one ends: with
    // two, the inner leaves the count at 1 and the outer delivers it.
    if (--disk.signalsHeld == 0 && disk.signalWaits) {
        disk.signalWaits = false;
        memory::endBySignal();
    }
}

void leaveEndingSignalsToMainThread() {}

RemovalOnSignal::RemovalOnSignal(std::string path, int file) : path_(std::move(path))
{
    // Takes a turn but skips goes, so it is not counted and works even on a stopped disk.
    const auto lock = guarded();
    state().disk.removedOnSignal[path_] = inodeOf(file);
}

RemovalOnSignal::~RemovalOnSignal()
{
    const auto lock = guarded();
    // Only the entry goes; the file keeps its name.
    state().disk.removedOnSignal.erase(path_);
}

} // namespace platform
