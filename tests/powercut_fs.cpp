// A FUSE file system for the tests of what a disk holds after a power cut.
//
//   powercut_fs [OPTION...] BACKING MOUNTPOINT
//
// Every call goes to the folder BACKING, except a file's data: written bytes
// and size changes wait in memory, per file, until that file is fsynced
// (fdatasync too). A cut drops whatever still waits, so BACKING is then what
// the disk holds after the power went; the file system unmounts and ends.
//
//   --mode=data    a cut drops the unsynced data (the default)
//   --mode=names   also every name made or removed in a folder (create,
//                  mkdir, link, rename, unlink, rmdir) since a fsync of that
//                  folder; as in a journal, a folder's fsync also keeps every
//                  name change before it
//   --mode=torn    as data, but every other unsynced 4 KiB page (the even
//                  ones) and the sizes reach the disk, as in a writeback cut
//                  short
//   --log=FILE     one line per call: its number, the call, its arguments
//   --kill-at=N    at the Nth numbered call: SIGKILL the caller, answer EIO,
//                  cut. Calls are numbered when a process makes them (not
//                  the kernel on its own), starting at 1.
//   --fail-fsync   fsync and fsyncdir fail with EIO and keep nothing
//
// SIGUSR1 cuts; SIGTERM, SIGINT or an unmount end it cleanly, everything
// that waits written out. Once mounted, "mounted" and a newline go to
// standard output, so a test knows when it can start.
//
// An O_TMPFILE open never reaches it: the kernel passes it on as a call of
// its own that libfuse 3.14 does not know and answers ENOSYS, so the open
// fails with EOPNOTSUPP and a program falls back to a hidden name.

#define FUSE_USE_VERSION 34 // NOLINT(cppcoreguidelines-macro-usage): libfuse reads it

#include <fuse_lowlevel.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t pageSize = 4096;
const std::string graveyardName = ".powercut-graveyard";

enum class Mode { data, names, torn };

struct Inode {
    int path = -1; // O_PATH descriptor of the backing file
    int data = -1; // read-write descriptor of a regular file, opened when needed
    dev_t device = 0;
    ino_t number = 0;
    // The unsynced state: pages written since the last fsync (an empty page
    // is all zeros), the size the program sees, and the lowest size since
    // then, past which the backing file's bytes no longer count.
    std::map<std::uint64_t, std::vector<char>> pages;
    std::optional<std::uint64_t> size;
    std::uint64_t floor = 0;
};

// One name change, and how to take it back.
struct NameChange {
    enum Kind { made, madeFolder, removed, renamed } kind{};
    fuse_ino_t folder = 0;
    std::string name;
    fuse_ino_t otherFolder = 0; // rename: where it came from
    std::string otherName;
    std::string saved; // in the graveyard: the file a removal or a rename took
    bool exchanged = false;
};

struct State {
    Mode mode = Mode::data;
    bool failFsync = false;
    std::uint64_t killAt = 0;
    std::uint64_t numbered = 0;
    std::FILE* log = nullptr;
    std::vector<std::unique_ptr<Inode>> inodes; // fuse_ino_t n is inodes[n - 1]
    std::map<std::pair<dev_t, ino_t>, fuse_ino_t> known;
    std::vector<NameChange> journal; // since the last folder fsync, oldest first
    int graveyard = -1;
    int graves = 0;
    bool cut = false;
    fuse_session* session = nullptr;
};

State state; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): one per process
volatile std::sig_atomic_t cutSignalled =
    0; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string procPath(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

Inode& inode(fuse_ino_t number)
{
    return *state.inodes.at(number - 1);
}

// Numbers the call and logs it; true when the call was the one to cut at,
// and it has then been answered.
bool arrive(fuse_req_t req, const std::string& what)
{
    const fuse_ctx* context = fuse_req_ctx(req);
    std::string number = "-";
    const bool byProcess = context->pid > 0 && context->pid != getpid();
    if (byProcess) {
        number = std::to_string(++state.numbered);
    }
    if (state.log != nullptr) {
        std::fprintf(state.log, "%s %s\n", number.c_str(), what.c_str());
        std::fflush(state.log);
    }
    if (byProcess && state.numbered == state.killAt) {
        kill(context->pid, SIGKILL);
        fuse_reply_err(req, EIO);
        state.cut = true;
        fuse_session_exit(state.session);
        return true;
    }
    return false;
}

void replyError(fuse_req_t req, int error)
{
    fuse_reply_err(req, error);
}

// The backing file's size as the program sees it.
std::uint64_t sizeOf(Inode& node)
{
    if (node.size) {
        return *node.size;
    }
    struct stat status {};
    fstat(node.path, &status);
    return static_cast<std::uint64_t>(status.st_size);
}

int openData(Inode& node)
{
    if (node.data < 0) {
        node.data = open(procPath(node.path).c_str(), O_RDWR | O_CLOEXEC); // NOLINT(*-vararg)
    }
    return node.data;
}

// Page `index` as the program sees it, whole (zeros past the end).
std::vector<char> pageOf(Inode& node, std::uint64_t index)
{
    std::vector<char> page(pageSize, 0);
    const auto found = node.pages.find(index);
    if (found != node.pages.end()) {
        if (!found->second.empty()) {
            page = found->second;
        }
        return page;
    }
    const std::uint64_t start = index * pageSize;
    const std::uint64_t visible = node.size ? std::min(node.floor, *node.size) : sizeOf(node);
    if (start < visible) {
        const auto length = static_cast<std::size_t>(std::min(pageSize, visible - start));
        const ssize_t got = pread(openData(node), page.data(), length, static_cast<off_t>(start));
        if (got < 0) {
            std::fill(page.begin(), page.end(), 0);
        }
    }
    return page;
}

// Starts keeping the file's changes in memory.
void beginChanges(Inode& node)
{
    if (!node.size) {
        node.size = sizeOf(node);
        node.floor = *node.size;
    }
}

void writeBytes(Inode& node, std::uint64_t offset, const char* bytes, std::size_t length)
{
    beginChanges(node);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / pageSize;
        const std::uint64_t within = at % pageSize;
        const std::size_t piece = std::min<std::size_t>(length - done, pageSize - within);
        std::vector<char> page = pageOf(node, index);
        std::memcpy(page.data() + within, bytes + done, piece);
        node.pages[index] = std::move(page);
        done += piece;
    }
    node.size = std::max(*node.size, offset + length);
}

void zeroBytes(Inode& node, std::uint64_t offset, std::uint64_t length)
{
    beginChanges(node);
    const std::uint64_t end = offset + length;
    for (std::uint64_t at = offset; at < end;) {
        const std::uint64_t index = at / pageSize;
        const std::uint64_t within = at % pageSize;
        const std::uint64_t piece = std::min(end - at, pageSize - within);
        if (piece == pageSize) {
            node.pages[index] = {};
        } else {
            std::vector<char> page = pageOf(node, index);
            std::fill_n(page.begin() + static_cast<std::ptrdiff_t>(within), piece, 0);
            node.pages[index] = std::move(page);
        }
        at += piece;
    }
}

void resize(Inode& node, std::uint64_t size)
{
    beginChanges(node);
    if (size < *node.size) {
        node.pages.erase(node.pages.lower_bound((size + pageSize - 1) / pageSize),
                         node.pages.end());
        if (size % pageSize != 0) {
            std::vector<char> page = pageOf(node, size / pageSize);
            std::fill(page.begin() + static_cast<std::ptrdiff_t>(size % pageSize), page.end(), 0);
            node.pages[size / pageSize] = std::move(page);
        }
        node.floor = std::min(node.floor, size);
    }
    node.size = size;
}

std::size_t readBytes(Inode& node, std::uint64_t offset, char* into, std::size_t length)
{
    const std::uint64_t size = sizeOf(node);
    if (offset >= size) {
        return 0;
    }
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    if (!node.size) {
        const ssize_t got = pread(openData(node), into, length, static_cast<off_t>(offset));
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t within = at % pageSize;
        const std::size_t piece = std::min<std::size_t>(length - done, pageSize - within);
        const std::vector<char> page = pageOf(node, at / pageSize);
        std::memcpy(into + done, page.data() + within, piece);
        done += piece;
    }
    return length;
}

// Writes what waits to the backing file: every page, or with `evenOnly`
// those of an even index, as a writeback cut short leaves them.
void writeOut(Inode& node, bool evenOnly)
{
    if (!node.size) {
        return;
    }
    const int file = openData(node);
    if (ftruncate(file, static_cast<off_t>(node.floor)) != 0 ||
        ftruncate(file, static_cast<off_t>(*node.size)) != 0) {
        std::perror("powercut_fs: ftruncate");
    }
    for (const auto& [index, page] : node.pages) {
        const std::uint64_t start = index * pageSize;
        if ((evenOnly && index % 2 != 0) || start >= *node.size) {
            continue;
        }
        const auto length = static_cast<std::size_t>(std::min(pageSize, *node.size - start));
        const std::vector<char> zeros(page.empty() ? pageSize : 0, 0);
        const char* bytes = page.empty() ? zeros.data() : page.data();
        if (pwrite(file, bytes, length, static_cast<off_t>(start)) !=
            static_cast<ssize_t>(length)) {
            std::perror("powercut_fs: pwrite");
        }
    }
    node.pages.clear();
    node.size.reset();
}

void forget(Inode& node)
{
    node.pages.clear();
    node.size.reset();
}

// The inode of the backing file at `name` in `folder`, known from now on.
std::optional<fuse_ino_t> find(fuse_ino_t folder, const char* name)
{
    const int descriptor =
        openat(inode(folder).path, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); // NOLINT(*-vararg)
    if (descriptor < 0) {
        return std::nullopt;
    }
    struct stat status {};
    fstat(descriptor, &status);
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    const auto found = state.known.find(key);
    if (found != state.known.end()) {
        close(descriptor);
        return found->second;
    }
    auto node = std::make_unique<Inode>();
    node->path = descriptor;
    node->device = status.st_dev;
    node->number = status.st_ino;
    state.inodes.push_back(std::move(node));
    const fuse_ino_t number = state.inodes.size();
    state.known[key] = number;
    return number;
}

fuse_ino_t adopt(int pathDescriptor)
{
    struct stat status {};
    fstat(pathDescriptor, &status);
    auto node = std::make_unique<Inode>();
    node->path = pathDescriptor;
    node->device = status.st_dev;
    node->number = status.st_ino;
    state.inodes.push_back(std::move(node));
    const fuse_ino_t number = state.inodes.size();
    state.known[std::make_pair(status.st_dev, status.st_ino)] = number;
    return number;
}

struct stat attributes(fuse_ino_t number)
{
    Inode& node = inode(number);
    struct stat status {};
    fstatat(node.path, "", &status, AT_EMPTY_PATH);
    if (node.size) {
        status.st_size = static_cast<off_t>(*node.size);
    }
    status.st_ino = number;
    return status;
}

void replyEntry(fuse_req_t req, fuse_ino_t number)
{
    fuse_entry_param entry{};
    entry.ino = number;
    entry.attr = attributes(number);
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fuse_reply_entry(req, &entry);
}

bool hidden(fuse_ino_t folder, const char* name)
{
    return folder == FUSE_ROOT_ID && name == graveyardName;
}

std::string graveFor(fuse_ino_t folder, const char* name)
{
    std::string grave = std::to_string(++state.graves);
    if (linkat(inode(folder).path, name, state.graveyard, grave.c_str(), 0) != 0) {
        return {};
    }
    return grave;
}

NameChange naming(NameChange::Kind kind, fuse_ino_t folder, const char* name)
{
    NameChange change;
    change.kind = kind;
    change.folder = folder;
    change.name = name;
    return change;
}

void journal(NameChange change)
{
    if (state.mode == Mode::names) {
        state.journal.push_back(std::move(change));
    } else if (!change.saved.empty()) {
        unlinkat(state.graveyard, change.saved.c_str(), 0);
    }
}

// A folder's fsync keeps its name changes and all before them.
void keepNamesUpTo(fuse_ino_t folder)
{
    auto last = state.journal.end();
    for (auto change = state.journal.begin(); change != state.journal.end(); ++change) {
        if (change->folder == folder || change->otherFolder == folder) {
            last = change + 1;
        }
    }
    if (last != state.journal.end()) {
        state.journal.erase(state.journal.begin(), last);
    } else {
        state.journal.clear();
    }
}

void undoNames()
{
    for (auto change = state.journal.rbegin(); change != state.journal.rend(); ++change) {
        const int folder = inode(change->folder).path;
        switch (change->kind) {
        case NameChange::made:
            unlinkat(folder, change->name.c_str(), 0);
            break;
        case NameChange::madeFolder:
            unlinkat(folder, change->name.c_str(), AT_REMOVEDIR);
            break;
        case NameChange::removed:
            renameat(state.graveyard, change->saved.c_str(), folder, change->name.c_str());
            break;
        case NameChange::renamed: {
            const int from = inode(change->otherFolder).path;
            if (change->exchanged) {
                renameat2(folder, change->name.c_str(), from, change->otherName.c_str(),
                          RENAME_EXCHANGE);
                break;
            }
            renameat(folder, change->name.c_str(), from, change->otherName.c_str());
            if (!change->saved.empty()) {
                renameat(state.graveyard, change->saved.c_str(), folder, change->name.c_str());
            }
            break;
        }
        }
    }
    state.journal.clear();
}

// ---------------------------------------------------------------------------
// The calls.

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (arrive(req, std::string("lookup ") + name)) {
        return;
    }
    const auto found = hidden(parent, name) ? std::nullopt : find(parent, name);
    if (!found) {
        replyError(req, ENOENT);
        return;
    }
    replyEntry(req, *found);
}

void doGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/)
{
    if (arrive(req, "getattr")) {
        return;
    }
    const struct stat status = attributes(ino);
    fuse_reply_attr(req, &status, 0);
}

void doSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* /*fi*/)
{
    std::string what = "setattr";
    if ((valid & FUSE_SET_ATTR_SIZE) != 0) {
        what += " size=" + std::to_string(attr->st_size);
    }
    if (arrive(req, what)) {
        return;
    }
    Inode& node = inode(ino);
    const std::string path = procPath(node.path);
    if ((valid & FUSE_SET_ATTR_MODE) != 0 && chmod(path.c_str(), attr->st_mode) != 0) {
        replyError(req, errno);
        return;
    }
    if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        const uid_t uid = (valid & FUSE_SET_ATTR_UID) != 0 ? attr->st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (valid & FUSE_SET_ATTR_GID) != 0 ? attr->st_gid : static_cast<gid_t>(-1);
        if (fchownat(node.path, "", uid, gid, AT_EMPTY_PATH) != 0) {
            replyError(req, errno);
            return;
        }
    }
    if ((valid & FUSE_SET_ATTR_SIZE) != 0) {
        resize(node, static_cast<std::uint64_t>(attr->st_size));
    }
    if ((valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
        std::array<timespec, 2> times{};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if ((valid & FUSE_SET_ATTR_ATIME_NOW) != 0) {
            times[0].tv_nsec = UTIME_NOW;
        } else if ((valid & FUSE_SET_ATTR_ATIME) != 0) {
            times[0] = attr->st_atim;
        }
        if ((valid & FUSE_SET_ATTR_MTIME_NOW) != 0) {
            times[1].tv_nsec = UTIME_NOW;
        } else if ((valid & FUSE_SET_ATTR_MTIME) != 0) {
            times[1] = attr->st_mtim;
        }
        utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
    }
    const struct stat status = attributes(ino);
    fuse_reply_attr(req, &status, 0);
}

void doMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    if (arrive(req, std::string("mkdir ") + name)) {
        return;
    }
    if (hidden(parent, name)) {
        replyError(req, EEXIST);
        return;
    }
    if (mkdirat(inode(parent).path, name, mode) != 0) {
        replyError(req, errno);
        return;
    }
    journal(naming(NameChange::madeFolder, parent, name));
    replyEntry(req, *find(parent, name));
}

void doUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (arrive(req, std::string("unlink ") + name)) {
        return;
    }
    const std::string grave = hidden(parent, name) ? std::string() : graveFor(parent, name);
    if (grave.empty() || unlinkat(inode(parent).path, name, 0) != 0) {
        const int error = grave.empty() ? ENOENT : errno;
        if (!grave.empty()) {
            unlinkat(state.graveyard, grave.c_str(), 0);
        }
        replyError(req, error);
        return;
    }
    journal({NameChange::removed, parent, name, 0, {}, grave});
    replyError(req, 0);
}

void doRmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (arrive(req, std::string("rmdir ") + name)) {
        return;
    }
    // A folder taken back is made again, empty, under a grave's name.
    if (hidden(parent, name) || unlinkat(inode(parent).path, name, AT_REMOVEDIR) != 0) {
        replyError(req, hidden(parent, name) ? EACCES : errno);
        return;
    }
    if (state.mode == Mode::names) {
        const std::string grave = std::to_string(++state.graves);
        mkdirat(state.graveyard, grave.c_str(), 0755);
        journal({NameChange::removed, parent, name, 0, {}, grave});
    }
    replyError(req, 0);
}

void doRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags)
{
    std::string what = std::string("rename ") + name + " " + newname;
    if ((flags & RENAME_NOREPLACE) != 0) {
        what += " noreplace";
    }
    if ((flags & RENAME_EXCHANGE) != 0) {
        what += " exchange";
    }
    if (arrive(req, what)) {
        return;
    }
    if (hidden(parent, name) || hidden(newparent, newname)) {
        replyError(req, EACCES);
        return;
    }
    const bool exchange = (flags & RENAME_EXCHANGE) != 0;
    std::string grave;
    if (!exchange && state.mode == Mode::names) {
        grave = graveFor(newparent, newname); // empty when nothing is there
    }
    if (renameat2(inode(parent).path, name, inode(newparent).path, newname, flags) != 0) {
        const int error = errno;
        if (!grave.empty()) {
            unlinkat(state.graveyard, grave.c_str(), 0);
        }
        replyError(req, error);
        return;
    }
    journal({NameChange::renamed, newparent, newname, parent, name, grave, exchange});
    replyError(req, 0);
}

void doLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname)
{
    if (arrive(req, std::string("link ") + newname)) {
        return;
    }
    if (hidden(newparent, newname)) {
        replyError(req, EEXIST);
        return;
    }
    if (linkat(AT_FDCWD, procPath(inode(ino).path).c_str(), inode(newparent).path, newname,
               AT_SYMLINK_FOLLOW) != 0) {
        replyError(req, errno);
        return;
    }
    journal(naming(NameChange::made, newparent, newname));
    replyEntry(req, ino);
}

void doCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    if (arrive(req, std::string("create ") + name)) {
        return;
    }
    if (hidden(parent, name)) {
        replyError(req, EACCES);
        return;
    }
    const int flags = O_CREAT | O_RDWR | O_CLOEXEC | (fi->flags & O_EXCL);
    const int made = openat(inode(parent).path, name, flags, mode); // NOLINT(*-vararg)
    if (made < 0) {
        replyError(req, errno);
        return;
    }
    close(made);
    journal(naming(NameChange::made, parent, name));
    const fuse_ino_t number = *find(parent, name);
    fuse_entry_param entry{};
    entry.ino = number;
    entry.attr = attributes(number);
    fi->fh = 0;
    fi->keep_cache = 0;
    fuse_reply_create(req, &entry, fi);
}

void doOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (arrive(req, "open")) {
        return;
    }
    Inode& node = inode(ino);
    if (openData(node) < 0) {
        replyError(req, errno);
        return;
    }
    if ((fi->flags & O_TRUNC) != 0) {
        resize(node, 0);
    }
    fi->fh = 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void doRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* /*fi*/)
{
    if (arrive(req, "read " + std::to_string(off) + " " + std::to_string(size))) {
        return;
    }
    std::vector<char> buffer(size);
    const std::size_t got =
        readBytes(inode(ino), static_cast<std::uint64_t>(off), buffer.data(), size);
    fuse_reply_buf(req, buffer.data(), got);
}

void doWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* /*fi*/)
{
    if (arrive(req, "write " + std::to_string(off) + " " + std::to_string(size))) {
        return;
    }
    writeBytes(inode(ino), static_cast<std::uint64_t>(off), buf, size);
    fuse_reply_write(req, size);
}

void doFlush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/)
{
    if (arrive(req, "flush")) {
        return;
    }
    replyError(req, 0);
}

void doRelease(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/)
{
    if (arrive(req, "release")) {
        return;
    }
    replyError(req, 0);
}

void doFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* /*fi*/)
{
    if (arrive(req, datasync != 0 ? "fdatasync" : "fsync")) {
        return;
    }
    if (state.failFsync) {
        replyError(req, EIO);
        return;
    }
    writeOut(inode(ino), false);
    replyError(req, 0);
}

void doOpendir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi)
{
    if (arrive(req, "opendir")) {
        return;
    }
    fi->fh = 0;
    fuse_reply_open(req, fi);
}

void doReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* /*fi*/)
{
    if (arrive(req, "readdir")) {
        return;
    }
    const int folder =
        openat(inode(ino).path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // NOLINT(*-vararg)
    DIR* stream = folder < 0 ? nullptr : fdopendir(folder);
    if (stream == nullptr) {
        replyError(req, errno);
        return;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    off_t index = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread serves every call
    while (const dirent* entry = readdir(stream)) {
        const auto* name = static_cast<const char*>(entry->d_name);
        if (hidden(ino, name)) {
            continue;
        }
        ++index;
        if (index <= off) {
            continue;
        }
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        const std::size_t needed =
            fuse_add_direntry(req, buffer.data() + used, size - used, name, &status, index);
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    closedir(stream);
    fuse_reply_buf(req, buffer.data(), used);
}

void doReleasedir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/)
{
    if (arrive(req, "releasedir")) {
        return;
    }
    replyError(req, 0);
}

void doFsyncdir(fuse_req_t req, fuse_ino_t ino, int /*datasync*/, fuse_file_info* /*fi*/)
{
    if (arrive(req, "fsyncdir")) {
        return;
    }
    if (state.failFsync) {
        replyError(req, EIO);
        return;
    }
    keepNamesUpTo(ino);
    replyError(req, 0);
}

void doStatfs(fuse_req_t req, fuse_ino_t /*ino*/)
{
    if (arrive(req, "statfs")) {
        return;
    }
    struct statvfs space {};
    if (fstatvfs(inode(FUSE_ROOT_ID).path, &space) != 0) {
        replyError(req, errno);
        return;
    }
    fuse_reply_statfs(req, &space);
}

void doFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                 fuse_file_info* /*fi*/)
{
    std::string what = "fallocate " + std::to_string(offset) + " " + std::to_string(length);
    if ((mode & FALLOC_FL_PUNCH_HOLE) != 0) {
        what += " punch_hole";
    }
    if ((mode & FALLOC_FL_KEEP_SIZE) != 0) {
        what += " keep_size";
    }
    if (arrive(req, what)) {
        return;
    }
    Inode& node = inode(ino);
    const auto start = static_cast<std::uint64_t>(offset);
    const auto end = start + static_cast<std::uint64_t>(length);
    if ((mode & ~(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) != 0) {
        replyError(req, EOPNOTSUPP);
        return;
    }
    if ((mode & FALLOC_FL_PUNCH_HOLE) != 0) {
        const std::uint64_t size = sizeOf(node);
        if (start < size) {
            zeroBytes(node, start, std::min(end, size) - start);
        }
    } else if ((mode & FALLOC_FL_KEEP_SIZE) == 0 && end > sizeOf(node)) {
        resize(node, end);
    }
    replyError(req, 0);
}

void doCopyFileRange(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, fuse_file_info* /*fi_in*/,
                     fuse_ino_t ino_out, off_t off_out, fuse_file_info* /*fi_out*/, size_t len,
                     int /*flags*/)
{
    if (arrive(req, "copy_file_range " + std::to_string(off_in) + " " + std::to_string(off_out) +
                        " " + std::to_string(len))) {
        return;
    }
    std::vector<char> buffer(len);
    const std::size_t got =
        readBytes(inode(ino_in), static_cast<std::uint64_t>(off_in), buffer.data(), len);
    writeBytes(inode(ino_out), static_cast<std::uint64_t>(off_out), buffer.data(), got);
    fuse_reply_write(req, got);
}

void doForget(fuse_req_t req, fuse_ino_t /*ino*/, uint64_t /*nlookup*/)
{
    // Every inode stays known: its descriptor keeps the number from being
    // used again for another file.
    fuse_reply_none(req);
}

void onCut(int /*signal*/)
{
    cutSignalled = 1;
    if (state.session != nullptr) {
        fuse_session_exit(state.session);
    }
}

// What the disk holds once the power went, or after a clean end.
void settle()
{
    if (state.cut) {
        for (const auto& node : state.inodes) {
            if (state.mode == Mode::torn) {
                writeOut(*node, true);
            } else {
                forget(*node);
            }
        }
        if (state.mode == Mode::names) {
            undoNames();
        }
    } else {
        for (const auto& node : state.inodes) {
            writeOut(*node, false);
        }
    }
    if (state.log != nullptr) {
        std::fprintf(state.log, "- %s\n", state.cut ? "cut" : "end");
        std::fflush(state.log);
    }
}

int usage()
{
    std::fputs("usage: powercut_fs [--mode=data|names|torn] [--log=FILE] [--kill-at=N] "
               "[--fail-fsync] BACKING MOUNTPOINT\n",
               stderr);
    return 2;
}

// The graveyard holds the files a removal took, so that a cut can give
// them their names back; it goes at the end.
void removeGraveyard(const std::string& backing)
{
    const std::string path = backing + "/" + graveyardName;
    DIR* stream = opendir(path.c_str());
    if (stream != nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before the calls are served
        while (const dirent* entry = readdir(stream)) {
            const std::string name = static_cast<const char*>(entry->d_name);
            if (name != "." && name != "..") {
                unlinkat(dirfd(stream), name.c_str(), 0);
                unlinkat(dirfd(stream), name.c_str(), AT_REMOVEDIR);
            }
        }
        closedir(stream);
    }
    rmdir(path.c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::string> places;
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i]; // NOLINT(*-pointer-arithmetic)
        if (argument == "--mode=data") {
            state.mode = Mode::data;
        } else if (argument == "--mode=names") {
            state.mode = Mode::names;
        } else if (argument == "--mode=torn") {
            state.mode = Mode::torn;
        } else if (argument == "--fail-fsync") {
            state.failFsync = true;
        } else if (argument.starts_with("--log=")) {
            logPath = argument.substr(6);
        } else if (argument.starts_with("--kill-at=")) {
            state.killAt = std::stoull(argument.substr(10));
        } else if (argument.starts_with("-")) {
            return usage();
        } else {
            places.push_back(argument);
        }
    }
    if (places.size() != 2) {
        return usage();
    }
    const std::string& backing = places[0];
    if (!logPath.empty()) {
        state.log = std::fopen(logPath.c_str(), "we");
    }
    const int root = open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); // NOLINT(*-vararg)
    if (root < 0) {
        std::perror(backing.c_str());
        return 1;
    }
    adopt(root);
    removeGraveyard(backing);
    mkdirat(root, graveyardName.c_str(), 0700);
    state.graveyard =
        openat(root, graveyardName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); // NOLINT(*-vararg)

    fuse_lowlevel_ops operations{};
    operations.lookup = doLookup;
    operations.forget = doForget;
    operations.getattr = doGetattr;
    operations.setattr = doSetattr;
    operations.mkdir = doMkdir;
    operations.unlink = doUnlink;
    operations.rmdir = doRmdir;
    operations.rename = doRename;
    operations.link = doLink;
    operations.open = doOpen;
    operations.read = doRead;
    operations.write = doWrite;
    operations.flush = doFlush;
    operations.release = doRelease;
    operations.fsync = doFsync;
    operations.opendir = doOpendir;
    operations.readdir = doReaddir;
    operations.releasedir = doReleasedir;
    operations.fsyncdir = doFsyncdir;
    operations.statfs = doStatfs;
    operations.create = doCreate;
    operations.fallocate = doFallocate;
    operations.copy_file_range = doCopyFileRange;

    // Run under the program's own name; no default_permissions: the tests
    // run as root, and the backing folder's own checks apply.
    std::array<char*, 4> fuseArguments = {
        argv[0], const_cast<char*>("-o"),                      // NOLINT(*-const-cast)
        const_cast<char*>("fsname=powercut,subtype=powercut"), // NOLINT(*-const-cast)
        nullptr};
    fuse_args arguments = FUSE_ARGS_INIT(3, fuseArguments.data());
    state.session = fuse_session_new(&arguments, &operations, sizeof(operations), nullptr);
    if (state.session == nullptr) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onCut;
    sigaction(SIGUSR1, &action, nullptr);
    if (fuse_set_signal_handlers(state.session) != 0 ||
        fuse_session_mount(state.session, places[1].c_str()) != 0) {
        fuse_session_destroy(state.session);
        return 1;
    }
    std::fputs("mounted\n", stdout);
    std::fflush(stdout);
    fuse_session_loop(state.session);
    state.cut = state.cut || cutSignalled != 0;
    // Unmounted first, so that no call comes in while the disk settles.
    fuse_session_unmount(state.session);
    settle();
    fuse_remove_signal_handlers(state.session);
    fuse_session_destroy(state.session);
    removeGraveyard(backing);
    return 0;
}
