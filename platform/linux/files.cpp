// The primitives a staging file is made of, on Linux: unnamed files
// (O_TMPFILE), hidden ones, the room a file system reserves, punches
// holes in and frees (fallocate, FIEMAP), copies through the kernel, and names given
// without replacing anything.

#include "platform/FileSystem.h"

#include "Bytes.h"
#include "platform/linux/Linux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using linux::newFileMode;

// Magic numbers of file systems that linux/magic.h does not name.
constexpr std::uint32_t exfatMagic = 0x2011BAB0U;

mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The type of the file system `descriptor` is on, 0 where it cannot be told.
// The magic numbers are 32 bits, as is f_type (signed) on 32-bit systems.
std::uint32_t fileSystemType(int descriptor)
{
    struct statfs system {};
    return fstatfs(descriptor, &system) == 0 ? static_cast<std::uint32_t>(system.f_type) : 0;
}

bool isMemoryType(std::uint32_t type)
{
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// Whether the file system keeps a file's zero ranges as holes that take no
// room. Those that may not (exFAT and FAT zero-fill them, and FUSE may be
// either) are taken to need room for every byte.
bool keepsHoles(std::uint32_t type)
{
    constexpr std::uint32_t f2fsMagic = 0xF2F52010U;
    constexpr std::uint32_t zfsMagic = 0x2FC12FC1U;
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC || type == f2fsMagic || type == zfsMagic;
}

bool sharesNoBlocks(std::uint32_t type)
{
    constexpr std::uint32_t ntfsMagic = 0x5346544EU;  // the older driver
    constexpr std::uint32_t ntfs3Magic = 0x7366746EU; // the newer one
    return isMemoryType(type) || type == EXT4_SUPER_MAGIC || type == MSDOS_SUPER_MAGIC ||
           type == exfatMagic || type == ntfsMagic || type == ntfs3Magic;
}

bool writeAll(int descriptor, const std::uint8_t* bytes, std::uint64_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t written = pwrite(descriptor, bytes, size, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::uint64_t>(written);
        offset += written;
    }
    return true;
}

// Copies bytes to the same offsets of `to`, through the kernel where it can
// (not across file systems, nor where the call is missing), else through a
// buffer.
bool copyRange(int from, off_t offset, off_t size, int to)
{
    auto in = static_cast<loff_t>(offset);
    auto out = static_cast<loff_t>(offset);
    const auto end = static_cast<loff_t>(offset + size);
    while (in < end) {
        const ssize_t copied =
            copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied <= 0) {
            break;
        }
    }
    std::array<std::uint8_t, blockSize> buffer{};
    while (in < end) {
        const ssize_t got =
            pread(from, buffer.data(), std::min<std::uint64_t>(end - in, blockSize), in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || !writeAll(to, buffer.data(), static_cast<std::uint64_t>(got), in)) {
            return false;
        }
        in += got;
    }
    return true;
}

// Gives the file at `from` the name `to` unless something has that name:
// in one step where the file system can, else by a second link and the
// removal of the first, else (vfat) by a rename once the name is seen free.
Named renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Named::done;
    }
    if (errno == EEXIST) {
        return Named::taken;
    }
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return Named::done;
    }
    if (errno == EEXIST) {
        return Named::taken;
    }
    struct stat existing {};
    if (lstat(to.c_str(), &existing) == 0) {
        return Named::taken;
    }
    if (errno != ENOENT) {
        return Named::failed;
    }
    return std::rename(from.c_str(), to.c_str()) == 0 ? Named::done : Named::failed;
}

} // namespace

namespace {

// The extended attribute a staging file with a name carries from its making
// until it is the output: no file of a user's has it by accident.
constexpr const char* stagingMark = "user.orepack.staging";

// Takes an open file description lock of `type` on all of the file, without
// waiting unless `wait`.
bool lockWhole(int file, short type, bool wait = false)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) { // NOLINT(*-vararg)
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void mark(int file)
{
    constexpr std::string_view value = "1";
    fsetxattr(file, stagingMark, value.data(), value.size(), 0);
}

// Marks the staging file open on `file` as a live run's: an open file
// description lock, which goes when the run does, however it ends. False
// when another process holds it; true where the file system keeps no locks,
// for there the file cannot be told from an abandoned one anyway.
bool markLive(int file)
{
    return lockWhole(file, F_WRLCK) || (errno != EAGAIN && errno != EACCES);
}

// Whether `path` itself, or with `Links::followed` what it leads to, is the
// file open on `file`: the one test of a name against a file held open.
enum class Links { kept, followed };
bool leadsTo(int file, int folder, const char* path, Links links)
{
    struct stat opened {};
    struct stat named {};
    return fstat(file, &opened) == 0 &&
           fstatat(folder, path, &named, links == Links::kept ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool stillNamed(int file, const std::string& path)
{
    return leadsTo(file, AT_FDCWD, path.c_str(), Links::kept);
}

// Opens a file found beside the output for writing, so as to take the lock
// that tells whether a run holds it: read and write where it may, else write
// only, for it may have taken a write-only mode from the output it was to
// replace. A file its user may not write was never a staging file of theirs.
int openLeftover(int folder, const char* name)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (const int access : {O_RDWR, O_WRONLY}) {
        const int file = openat(folder, name, access | flags); // NOLINT(*-vararg)
        if (file >= 0 || errno != EACCES) {
            return file;
        }
    }
    return -1;
}

// The names of the file's extended attributes, ACLs among them: none where
// the file system keeps none. Null when they cannot be read.
std::optional<std::vector<std::string>> attributeNames(int file)
{
    std::vector<char> list;
    for (;;) {
        const ssize_t size = flistxattr(file, nullptr, 0);
        if (size < 0) {
            return errno == EOPNOTSUPP ? std::optional(std::vector<std::string>()) : std::nullopt;
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(file, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
    // Each name ends with a null.
    const std::string_view all(list.data(), list.size());
    std::vector<std::string> names;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        names.emplace_back(all.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

} // namespace

int makeUnnamedFile(const std::string& folder)
{
    const int file =
        open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode); // NOLINT(*-vararg)
    if (file >= 0) {
        markLive(file); // no one else can see it yet
    }
    return file;
}

namespace {

// What the error of a call that gives a file a name says.
Named namingError(int error)
{
    if (error == EEXIST) {
        return Named::taken;
    }
    return error == EILSEQ || error == ENAMETOOLONG || error == EINVAL ? Named::badName
                                                                       : Named::failed;
}

} // namespace

// A file that another run took for abandoned between its making and its
// lock is given up.
MadeFile makeFile(const std::string& path, Lifetime lifetime)
{
    MadeFile made;
    constexpr mode_t userAlone = 0600;
    // NOLINTNEXTLINE(*-vararg)
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, userAlone);
    if (file < 0) {
        made.named = namingError(errno);
        return made;
    }
    if (lifetime == Lifetime::nameless) {
        unlink(path.c_str());
        made = {file, Named::done};
        return made;
    }
    if (lifetime == Lifetime::untilNamed) {
        mark(file);
    }
    if (!markLive(file) || !stillNamed(file, path)) {
        close(file);
        made.named = Named::taken;
        return made;
    }
    if (lifetime == Lifetime::untilNamed) {
        linux::armRemoval(path, file);
    }
    made = {file, Named::done};
    return made;
}

// Names whose kind the listing does not tell are kept: holdFile() looks.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const struct dirent* entry = readdir(listing)) { // NOLINT(concurrency-mt-unsafe)
        if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            names.emplace_back(entry->d_name); // NOLINT(*-array-to-pointer-decay)
        }
    }
    closedir(listing);
    return names;
}

// Anything but a regular file is never opened.
HeldFile holdFile(const std::string& folder, const std::string& name)
{
    HeldFile held;
    const int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); // NOLINT(*-vararg)
    if (at < 0) {
        return held;
    }
    struct stat named {};
    const int file =
        fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode)
            ? openLeftover(at, name.c_str())
            : -1;
    if (file >= 0) {
        if (!lockWhole(file, F_WRLCK)) {
            held.refused = errno == EAGAIN || errno == EACCES;
        } else if (leadsTo(file, at, name.c_str(), Links::kept)) {
            held.file = file;
        }
        if (held.file < 0) {
            close(file);
        }
    }
    close(at);
    return held;
}

std::optional<FileStatus> statusOf(int file)
{
    struct stat status {};
    if (fstat(file, &status) != 0) {
        return std::nullopt;
    }
    return FileStatus{S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_nlink)};
}

// Read from the list of the attributes' names, which a file its user may not
// read still gives.
std::optional<bool> carriesMark(int file)
{
    if (flistxattr(file, nullptr, 0) < 0 && errno == EOPNOTSUPP) {
        return std::nullopt;
    }
    const auto names = attributeNames(file);
    return names && std::ranges::find(*names, stagingMark) != names->end();
}

bool setSize(int file, std::uint64_t size)
{
    return ftruncate(file, static_cast<off_t>(size)) == 0;
}

void allowHoles(int /*file*/) {}

Reservation reserve(int file, std::uint64_t size)
{
    const auto length = static_cast<off_t>(size);
    if (fallocate(file, 0, 0, length) == 0) {
        return Reservation::reserved;
    }
    const int error = errno;
    if (ftruncate(file, 0) != 0 || ftruncate(file, length) != 0) {
        return Reservation::unusable;
    }
    if (error == EOPNOTSUPP) {
        return Reservation::cannotReserve;
    }
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? Reservation::noRoom
                                                                : Reservation::refused;
}

// Asked with a hole punched past the file's end, which changes nothing.
bool punchesHoles(int file, std::uint64_t size)
{
    return fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                     1) == 0;
}

void punchHole(int file, std::uint64_t offset, std::uint64_t length)
{
    fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
              static_cast<off_t>(length));
}

namespace {

// Whether this process holds `capability` in the first user namespace,
// which root in a container (unshare --user, rootless Podman) does not.
bool hasCapabilityEverywhere(unsigned capability)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t effective = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("CapEff:")) {
            std::istringstream(line.substr(line.find(':') + 1)) >> std::hex >> effective;
        }
    }
    if ((effective >> capability & 1U) == 0) {
        return false;
    }
    // The first user namespace maps every user id to itself.
    std::ifstream map("/proc/self/uid_map");
    std::uint64_t inside = 1;
    std::uint64_t outside = 1;
    std::uint64_t count = 0;
    map >> inside >> outside >> count;
    constexpr std::uint64_t everyId = 4294967295U;
    return map && inside == 0 && outside == 0 && count == everyId;
}

// Whether this process may take the blocks a file system keeps back for the
// superuser: the kernel lets only one with CAP_SYS_RESOURCE everywhere.
bool mayUseReservedBlocks()
{
    constexpr unsigned sysResource = 24; // CAP_SYS_RESOURCE
    return hasCapabilityEverywhere(sysResource);
}

} // namespace

namespace {

// The superuser's reserve counts only for a process that may take it, and
// never on btrfs, whose count of free blocks takes in room that only its
// metadata can use.
Room roomFrom(const struct statvfs& space, std::uint32_t type)
{
    Room room;
    room.available = space.f_bavail * space.f_frsize;
    room.free = space.f_bfree * space.f_frsize;
    room.mayUseReserve = type != BTRFS_SUPER_MAGIC && mayUseReservedBlocks();
    room.cluster = space.f_frsize;
    room.keepsHoles = keepsHoles(type);
    constexpr std::uint64_t bookkeepingPer = 64;
    room.bookkeepingPer = bookkeepingPer;
    return room;
}

// Whether a file's own sync makes a name it has just taken last: these
// file systems journal the name with the file (ext4 without a journal
// syncs the folder of a new name itself).
bool syncsNamesWithFiles(std::uint32_t type)
{
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

// FAT and exFAT keep no journal: a rename over a name writes the entry that
// takes the name and frees the other file's clusters apart, in whatever
// order they reach the disk, as on Windows. exFAT through FUSE shows only
// as FUSE, and is taken as any FUSE file system is.
bool replacesInOneStep(std::uint32_t type)
{
    return type != MSDOS_SUPER_MAGIC && type != exfatMagic;
}

// statx's attributes for the append-only and immutable flags and a mount's
// root, spelt out where the C library's headers are older than the kernel's.
constexpr std::uint64_t appendOnly = 0x20;  // STATX_ATTR_APPEND
constexpr std::uint64_t immutable = 0x10;   // STATX_ATTR_IMMUTABLE
constexpr std::uint64_t mountRoot = 0x2000; // STATX_ATTR_MOUNT_ROOT

bool keepsNames(const struct statx& status)
{
    return (status.stx_attributes & status.stx_attributes_mask & (appendOnly | immutable)) != 0;
}

} // namespace

std::optional<Room> roomOf(int file)
{
    struct statvfs space {};
    if (fstatvfs(file, &space) != 0) {
        return std::nullopt;
    }
    return roomFrom(space, fileSystemType(file));
}

FileFacts factsOfFile(const std::string& path)
{
    FileFacts facts;
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_NLINK | STATX_UID,
              &status) != 0) {
        return facts;
    }
    const bool mounted = (status.stx_attributes & status.stx_attributes_mask & mountRoot) != 0;
    facts.lone = S_ISREG(status.stx_mode) && status.stx_nlink == 1 && !mounted;
    const uid_t self = geteuid();
    facts.ours = self == 0 || status.stx_uid == self;
    facts.keepsItsName = keepsNames(status);
    struct statfs system {};
    facts.copiedUpByWrites = statfs(path.c_str(), &system) == 0 &&
                             static_cast<std::uint32_t>(system.f_type) == OVERLAYFS_SUPER_MAGIC;
    return facts;
}

FolderFacts factsOfFolder(const std::string& folder)
{
    FolderFacts facts;
    facts.path = folder;
    struct statx status {};
    facts.keepsNames =
        statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE, &status) == 0 && keepsNames(status);
    // A folder is opened for reading to be synced.
    facts.syncable = faccessat(AT_FDCWD, folder.c_str(), R_OK, AT_EACCESS) == 0;
    struct statfs system {};
    const std::uint32_t type =
        statfs(folder.c_str(), &system) == 0 ? static_cast<std::uint32_t>(system.f_type) : 0;
    facts.memoryBacked = isMemoryType(type);
    facts.namesSyncWithFiles = syncsNamesWithFiles(type);
    facts.replacesInOneStep = replacesInOneStep(type);
    if (struct statvfs space{}; statvfs(folder.c_str(), &space) == 0) {
        facts.room = roomFrom(space, type);
    }
    return facts;
}

// The file's blocks, less those it shares with another file or a snapshot
// (reflink copies, btrfs snapshots), which stay in use, and less compressed
// ones, whose size on disk is not told. Where the file system cannot list
// them, all its blocks where the kind of file system shares none (ext2, 3
// and 4, FAT, exFAT, NTFS, tmpfs); nothing on any other (FUSE, network file
// systems, kinds not known), since its blocks may be shared.
std::optional<std::uint64_t> freedByTruncating(int file)
{
    struct stat status {};
    if (fstat(file, &status) != 0) {
        return std::nullopt;
    }
    constexpr std::uint64_t blockUnit = 512;
    const std::uint64_t blocks = static_cast<std::uint64_t>(status.st_blocks) * blockUnit;
    constexpr std::size_t batch = 64;
    // The request and the extents the kernel fills in after it, as one block.
    std::vector<std::uint64_t> block(
        (sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)) / sizeof(std::uint64_t));
    auto* map = reinterpret_cast<struct fiemap*>(block.data()); // NOLINT(*-reinterpret-cast)
    std::uint64_t freed = 0;
    std::uint64_t start = 0;
    for (;;) {
        std::fill(block.begin(), block.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = batch;
        if (ioctl(file, FS_IOC_FIEMAP, map) != 0) { // NOLINT(*-vararg)
            return sharesNoBlocks(fileSystemType(file)) ? blocks : 0;
        }
        const std::uint32_t count = map->fm_mapped_extents;
        const std::span extents(map->fm_extents, count); // NOLINT(*-array-to-pointer-decay)
        bool last = count == 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const struct fiemap_extent& extent = extents[i];
            constexpr std::uint32_t kept = FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_ENCODED;
            if ((extent.fe_flags & kept) == 0) {
                freed += extent.fe_length;
            }
            start = extent.fe_logical + extent.fe_length;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        if (last || count < batch) {
            return std::min(freed, blocks);
        }
    }
}

// Held past the end without changing the size, then given back.
Reservation confirmRoom(int file, std::uint64_t bytes)
{
    struct stat status {};
    if (bytes == 0 || fstat(file, &status) != 0) {
        return Reservation::cannotReserve;
    }
    const off_t end = status.st_size;
    const auto length = static_cast<off_t>(std::min<std::uint64_t>(
        bytes, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - end)));
    if (fallocate(file, FALLOC_FL_KEEP_SIZE, end, length) != 0) {
        const int error = errno;
        punchHole(file, static_cast<std::uint64_t>(end), static_cast<std::uint64_t>(length));
        return error == ENOSPC || error == EDQUOT || error == EFBIG ? Reservation::noRoom
                                                                    : Reservation::cannotReserve;
    }
    punchHole(file, static_cast<std::uint64_t>(end), static_cast<std::uint64_t>(length));
    return Reservation::reserved;
}

std::uint64_t largestFileSize()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return limit.rlim_cur;
}

bool onSameVolume(int file, int other)
{
    struct stat one {};
    struct stat two {};
    return fstat(file, &one) == 0 && fstat(other, &two) == 0 && one.st_dev == two.st_dev;
}

bool writeAt(int file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    return writeAll(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
}

// Only the data: holes stay holes.
bool copyData(int from, std::uint64_t offset, std::uint64_t length, int to)
{
    auto at = static_cast<off_t>(offset);
    const auto end = static_cast<off_t>(offset + length);
    while (at < end) {
        off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // nothing but a hole to the end
        }
        off_t hole = data < 0 ? end : lseek(from, data, SEEK_HOLE);
        data = std::max<off_t>(data, at);
        hole = hole < 0 ? end : std::min(hole, end);
        if (data < hole && !copyRange(from, data, hole - data, to)) {
            return false;
        }
        at = std::max(hole, data);
    }
    return true;
}

bool streamAll(int from, std::uint64_t size, int to)
{
    constexpr std::uint64_t largestCall = 1U << 20U;
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t sent =
            sendfile(to, from, &offset, std::min<std::uint64_t>(size - offset, largestCall));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            break; // not to this kind of file: by hand below
        }
    }
    std::array<std::uint8_t, blockSize> buffer{};
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t got =
            pread(from, buffer.data(), std::min<std::uint64_t>(size - offset, blockSize), offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(to, buffer.data() + done, got - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            done += written;
        }
        offset += got;
    }
    return true;
}

bool writeOn(int file, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

void startWriteback(int file, std::uint64_t offset, std::uint64_t length)
{
    sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

// A file that cannot be synced says so with EINVAL (a FIFO, a terminal) or
// ENOTSUP; any other failure is the disk's, reported only now.
bool syncData(int file, bool withAttributes)
{
    for (;;) {
        if ((withAttributes ? fsync(file) : fdatasync(file)) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return errno == EINVAL || errno == EOPNOTSUPP;
        }
    }
}

std::optional<bool> syncFolderOf(const std::string& path)
{
    const int folder = open(linux::directoryOf(path).c_str(), // NOLINT(*-vararg)
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    const bool synced = syncData(folder);
    close(folder);
    return synced;
}

bool syncFileSystem(int file)
{
    return syncfs(file) == 0;
}

void lockForWriting(int file)
{
    lockWhole(file, F_WRLCK, true);
}

bool stillLeadsTo(const std::string& path, int file)
{
    return leadsTo(file, AT_FDCWD, path.c_str(), Links::followed);
}

void unname(int file, const std::string& path)
{
    if (stillNamed(file, path)) {
        unlink(path.c_str());
    }
    linux::disarmRemoval(path);
}

namespace {

// Gives a file with no name the name `path`: 0, or the error that tells why
// not.
int linkUnnamed(int file, const std::string& path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EEXIST) {
        return error;
    }
    // Without /proc, a process that may read any file can still name it.
    if (linkat(file, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return errno == EEXIST ? EEXIST : error;
}

} // namespace

Named linkFile(int file, const std::string& path, Lifetime lifetime)
{
    if (lifetime == Lifetime::untilNamed) {
        mark(file);
    }
    const int error = linkUnnamed(file, path);
    if (error != 0) {
        return namingError(error);
    }
    if (lifetime == Lifetime::untilNamed) {
        linux::armRemoval(path, file);
    }
    return Named::done;
}

// The umask is read here rather than up front: most runs never need it. No
// other thread makes files meanwhile. The mark's going reaches the disk with
// the name.
Named renameFile(int file, const std::string& from, const std::string& to, bool replacing)
{
    fremovexattr(file, stagingMark);
    Named named = Named::failed;
    if (replacing) {
        named = std::rename(from.c_str(), to.c_str()) == 0 ? Named::done : Named::failed;
    } else if (fchmod(file, newFileMode & ~currentUmask()) == 0) {
        named = renameWithoutReplacing(from, to);
    }
    if (named == Named::done) {
        linux::disarmRemoval(from);
    } else {
        mark(file);
    }
    return named;
}

namespace {

// The value of the extended attribute `name`; null when it cannot be read
// or the file has none of that name.
std::optional<std::vector<char>> attributeValue(int file, const std::string& name)
{
    for (;;) {
        const ssize_t size = fgetxattr(file, name.c_str(), nullptr, 0);
        if (size < 0) {
            return std::nullopt;
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(file, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
}

// Makes the extended attributes of `to` those of `from`: a new file may have
// been given some of its own, an ACL its folder hands down among them. Those
// bound to the bytes are left as the new file has them, as a write into the
// old file would leave them: file capabilities, granted to the old bytes and
// dropped by any write, and the integrity hashes the kernel keeps itself
// (IMA, EVM).
bool copyAttributes(int from, int to)
{
    auto names = attributeNames(from);
    auto present = attributeNames(to);
    if (!names || !present) {
        return false;
    }
    // The staging mark stays as the new file has it, until it has the name.
    const auto boundToTheBytes = [](const std::string& name) {
        return name == "security.capability" || name == "security.ima" || name == "security.evm" ||
               name == stagingMark;
    };
    std::erase_if(*names, boundToTheBytes);
    std::erase_if(*present, boundToTheBytes);
    for (const std::string& name : *present) {
        if (std::find(names->begin(), names->end(), name) == names->end() &&
            fremovexattr(to, name.c_str()) != 0) {
            return false;
        }
    }
    return std::ranges::all_of(*names, [from, to](const std::string& name) {
        const auto value = attributeValue(from, name);
        return value && (attributeValue(to, name) == value ||
                         fsetxattr(to, name.c_str(), value->data(), value->size(), 0) == 0);
    });
}

// Gives `to` the flags chattr sets on `from` that stay with a file (no
// copy-on-write, compressed, no dump, no access times and their kin). A
// file system that keeps none has none to give.
bool copyFlags(int from, int to)
{
    constexpr unsigned kept = FS_FL_USER_MODIFIABLE | FS_NOCOW_FL;
    int old = 0;
    int made = 0;
    // NOLINTBEGIN(*-vararg): the kernel's interface
    if (ioctl(from, FS_IOC_GETFLAGS, &old) != 0 || ioctl(to, FS_IOC_GETFLAGS, &made) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP;
    }
    const auto flags = [](int value) { return static_cast<unsigned>(value) & kept; };
    if (flags(old) == flags(made)) {
        return true;
    }
    int wanted = static_cast<int>((static_cast<unsigned>(made) & ~kept) | flags(old));
    // Some flags (no copy-on-write on btrfs) take only on an empty file.
    return ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 && ioctl(to, FS_IOC_GETFLAGS, &made) == 0 &&
           flags(made) == flags(old);
    // NOLINTEND(*-vararg)
}

// Gives `to` the project ID of `from` (xfs and ext4 project quotas), so that
// it is counted to the same project. A file system without project IDs has
// none to give, nor has a system that does not pass the call on (qemu-user
// answers ENOSYS); a process in a user namespace may not change one.
bool copyProjectId(int from, int to)
{
    struct fsxattr old {};
    struct fsxattr made {};
    // NOLINTBEGIN(*-vararg): the kernel's interface
    if (ioctl(from, FS_IOC_FSGETXATTR, &old) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &made) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS;
    }
    if (made.fsx_projid == old.fsx_projid) {
        return true;
    }
    made.fsx_projid = old.fsx_projid;
    return ioctl(to, FS_IOC_FSSETXATTR, &made) == 0 && ioctl(to, FS_IOC_FSGETXATTR, &made) == 0 &&
           made.fsx_projid == old.fsx_projid;
    // NOLINTEND(*-vararg)
}

// The mode a file of `mode` would have once written in place: the kernel
// drops the set-user-ID bit, and the set-group-ID bit of a
// file its group may run, when a process without CAP_FSETID writes to it.
mode_t modeOnceWritten(mode_t mode)
{
    constexpr unsigned fileSetId = 4; // CAP_FSETID
    const bool dropped = (mode & S_ISUID) != 0 || ((mode & S_ISGID) != 0 && (mode & S_IXGRP) != 0);
    if (!dropped || hasCapabilityEverywhere(fileSetId)) {
        return mode;
    }
    mode &= ~S_ISUID;
    return (mode & S_IXGRP) != 0 ? mode & ~S_ISGID : mode;
}

} // namespace

// The owner first, since a change of owner clears the set-user-ID bit; the
// mode last, since setting an ACL sets the group's bits. A bit the system
// drops without a word (set-group-ID, for a group the user is not in) shows
// only in the end.
bool takeAttributes(int from, int to)
{
    struct stat old {};
    struct stat made {};
    if (fstat(from, &old) != 0 || fstat(to, &made) != 0) {
        return false;
    }
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(to, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    constexpr mode_t permissions = 07777;
    const mode_t mode = modeOnceWritten(old.st_mode & permissions);
    if (!copyAttributes(from, to) || !copyFlags(from, to) || !copyProjectId(from, to) ||
        fchmod(to, mode) != 0 || fstat(to, &made) != 0) {
        return false;
    }
    return made.st_mode == (S_IFREG | mode) && made.st_uid == old.st_uid &&
           made.st_gid == old.st_gid;
}

} // namespace platform
