// The staging file: where the unpacked bytes wait until they are verified,
// the room it reserves and gives back, and how its bytes reach the output.

#include "Platform.h"
#include "Platform_linux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <memory>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using posix::baseNameOf;
using posix::directoryOf;
using posix::EndingSignalsHeld;
using posix::newFileMode;

// Bytes moved by one call while copying, and given back by the staging file
// once copied: the copy needs about this much room beyond the output.
constexpr std::uint64_t copyPiece = 1U << 20U;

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

bool isMemoryBacked(const std::string& directory)
{
    struct statfs system {};
    return statfs(directory.c_str(), &system) == 0 &&
           isMemoryType(static_cast<std::uint32_t>(system.f_type));
}

// Where a staging file with no name may go when the output's directory
// cannot take one: the user's choice first.
std::vector<std::string> temporaryDirectories()
{
    std::vector<std::string> directories;
    // Not trusted by a program running with another user's rights.
    if (const char* chosen = secure_getenv("TMPDIR"); chosen != nullptr && *chosen != '\0') {
        directories.emplace_back(chosen);
    }
    directories.emplace_back("/var/tmp");
    directories.emplace_back("/tmp");
    return directories;
}

int unnamedFileIn(const std::string& directory)
{
    return open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode); // NOLINT(*-vararg)
}

// The first bytes of `name`, at most `most`, cut where a UTF-8 character
// begins: a file system that checks names (exFAT) refuses half a character.
std::string prefixOf(const std::string& name, std::size_t most)
{
    if (name.size() <= most) {
        return name;
    }
    constexpr unsigned continuationMask = 0xC0U;
    constexpr unsigned continuation = 0x80U;
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & continuationMask) == continuation) {
        --cut;
    }
    return name.substr(0, cut);
}

// A file made exclusively with a hidden name that says what it is, readable
// by the user alone: ".<name>.orepack-XXXXXX", or ".orepack-XXXXXX" where
// the file system refuses the output's name in that form. -1 when none can
// be made.
int hiddenFileIn(const std::string& directory, const std::string& outputName, std::string& path)
{
    constexpr std::size_t suffixLength = 16; // ".", ".orepack-XXXXXX"
    for (const bool withName : {true, false}) {
        path = directory;
        path += '/';
        if (withName) {
            path += '.';
            path += prefixOf(outputName, NAME_MAX - suffixLength);
        }
        path += ".orepack-XXXXXX";
        const int descriptor = mkostemp(path.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (errno != EILSEQ && errno != ENAMETOOLONG && errno != EINVAL) {
            break;
        }
    }
    path.clear();
    return -1;
}

// A file with no name anyone could see: unnamed, or else made with a hidden
// name and unlinked at once.
int namelessFileIn(const std::string& directory, const std::string& outputName)
{
    const int unnamed = unnamedFileIn(directory);
    if (unnamed >= 0) {
        return unnamed;
    }
    std::string path;
    const EndingSignalsHeld held;
    const int descriptor = hiddenFileIn(directory, outputName, path);
    if (descriptor >= 0) {
        unlink(path.c_str());
    }
    return descriptor;
}

enum class Reserved { room, noRoom, unusable };

// Free bytes on the file system of `descriptor`, as this user may use them:
// root may use the blocks kept back for it, except on btrfs, whose count of
// free blocks takes in room that only its metadata can use.
std::uint64_t freeSpaceOf(int descriptor)
{
    struct statvfs space {};
    if (fstatvfs(descriptor, &space) != 0) {
        return 0;
    }
    const bool allBlocks = geteuid() == 0 && fileSystemType(descriptor) != BTRFS_SUPER_MAGIC;
    return (allBlocks ? space.f_bfree : space.f_bavail) * space.f_frsize;
}

// Sets the file's size and holds the space for all of it, so that a full
// file system shows before the work. Where the space is not there the file
// stays sparse: an output with holes may still fit, and a real lack of
// space shows as a failed write. Where the file system cannot hold space
// ahead (FUSE, NFS), its free space tells.
Reserved reserve(int descriptor, std::uint64_t size)
{
    // Below this the work is over before a full file system would show, and
    // the call costs small files a tenth of their time.
    constexpr std::uint64_t worthReserving = 1U << 20U;
    const auto length = static_cast<off_t>(size);
    if (size < worthReserving) {
        return Reserved::room; // sized once written (see sized())
    }
    if (fallocate(descriptor, 0, 0, length) == 0) {
        return Reserved::room;
    }
    const bool unsupported = errno == EOPNOTSUPP;
    const bool noRoom = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
    // Whatever the failed call took is given back.
    if (ftruncate(descriptor, 0) != 0 || ftruncate(descriptor, length) != 0) {
        return Reserved::unusable;
    }
    if (unsupported) {
        return freeSpaceOf(descriptor) >= size ? Reserved::room : Reserved::noRoom;
    }
    return noRoom ? Reserved::noRoom : Reserved::room;
}

// Whether the file gives back the space of a range once it is copied:
// asked with a hole punched past its end, which changes nothing.
bool givesBackSpace(int descriptor, std::uint64_t size)
{
    return fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                     static_cast<off_t>(size), 1) == 0;
}

// Whether the file system keeps a file's zero ranges as holes that take no
// space. Those that may not (exFAT and FAT zero-fill them, and FUSE may be
// either) are taken to need room for every byte.
bool keepsHoles(int descriptor)
{
    constexpr std::uint32_t f2fsMagic = 0xF2F52010U;
    constexpr std::uint32_t zfsMagic = 0x2FC12FC1U;
    const std::uint32_t type = fileSystemType(descriptor);
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC || type == f2fsMagic || type == zfsMagic;
}

// Bytes that truncating the file gives back to its file system: its blocks,
// less those it shares with another file or a snapshot (reflink copies,
// btrfs snapshots), which stay in use, and less compressed ones, whose size
// on disk is not told. Where the file system cannot list them, all blocks
// only where nothing can be shared.
std::uint64_t freedByTruncating(int descriptor, const struct stat& status)
{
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
        if (ioctl(descriptor, FS_IOC_FIEMAP, map) != 0) { // NOLINT(*-vararg)
            return isMemoryType(fileSystemType(descriptor)) ? blocks : 0;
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

// Copies bytes to the same offsets of `to`, through the kernel where it can,
// else through a buffer.
// `inKernel` turns false once the kernel cannot copy between these files.
bool copyRange(int from, std::uint64_t offset, std::uint64_t size, int to, bool& inKernel)
{
    auto in = static_cast<loff_t>(offset);
    auto out = static_cast<loff_t>(offset);
    const auto end = static_cast<loff_t>(offset + size);
    while (inKernel && in < end) {
        const ssize_t copied =
            copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        // Across file systems, or where the call is missing.
        inKernel = copied > 0;
    }
    constexpr std::size_t bufferSize = 1U << 16U;
    std::array<std::uint8_t, bufferSize> buffer{};
    while (in < end) {
        const ssize_t got =
            pread(from, buffer.data(), std::min<std::uint64_t>(end - in, bufferSize), in);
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

// Writes every byte, zeros too, in order, to a device or FIFO.
bool streamAll(int from, std::uint64_t size, int to)
{
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t sent =
            sendfile(to, from, &offset, std::min<std::uint64_t>(size - offset, copyPiece));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            break; // not to this kind of file: by hand below
        }
    }
    constexpr std::size_t bufferSize = 1U << 16U;
    std::array<std::uint8_t, bufferSize> buffer{};
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t got =
            pread(from, buffer.data(), std::min<std::uint64_t>(size - offset, bufferSize), offset);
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

// Gives the file at `from` the name `to` unless something has that name:
// in one step where the file system can, else by a second link and the
// removal of the first, else (vfat) by a rename once the name is seen free.
StagingFile::Named renameWithoutReplacing(const std::string& from, const std::string& to)
{
    using Named = StagingFile::Named;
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

StagingFile::StagingFile(const std::string& path, std::uint64_t size, Purpose purpose) : size_(size)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return;
    }
    const std::string directory = directoryOf(path);
    const std::string outputName = baseNameOf(path);
    if (purpose == Purpose::newOutput) {
        descriptor_ = unnamedFileIn(directory);
        if (descriptor_ < 0) {
            const EndingSignalsHeld held;
            descriptor_ = hiddenFileIn(directory, outputName, name_);
            if (descriptor_ >= 0) {
                posix::armRemoval(name_, descriptor_);
            }
        }
        if (descriptor_ >= 0 && reserve(descriptor_, size) == Reserved::unusable) {
            discard();
        }
        return;
    }
    // The first place with room for the whole output; failing that, the
    // first place at all, for an output with holes may still fit.
    std::vector<std::string> places = {directory};
    const auto temporary = temporaryDirectories();
    places.insert(places.end(), temporary.begin(), temporary.end());
    for (const std::string& place : places) {
        // An existing file's pages are where they are; other pages of memory
        // would count against a container's memory limit.
        if ((purpose == Purpose::stream || place != directory) && isMemoryBacked(place)) {
            continue;
        }
        const int descriptor = namelessFileIn(place, outputName);
        Reserved reservation = descriptor < 0 ? Reserved::unusable : reserve(descriptor, size);
        // Beside the output a staging file leaves room for the copy only if
        // it gives back each stretch once copied; elsewhere is better.
        if (reservation == Reserved::room && purpose == Purpose::rewrite && place == directory &&
            !givesBackSpace(descriptor, size)) {
            reservation = Reserved::noRoom;
        }
        if (reservation == Reserved::unusable) {
            if (descriptor >= 0) {
                close(descriptor);
            }
            continue;
        }
        const bool reserved = reservation == Reserved::room;
        if (descriptor_ < 0) {
            descriptor_ = descriptor;
        } else if (reserved) {
            close(descriptor_);
            descriptor_ = descriptor;
        } else {
            close(descriptor);
        }
        if (reserved) {
            return;
        }
    }
}

StagingFile::~StagingFile()
{
    discard();
}

void StagingFile::discard()
{
    if (descriptor_ < 0) {
        return;
    }
    if (!name_.empty()) {
        struct stat opened {};
        struct stat named {};
        if (fstat(descriptor_, &opened) == 0 && lstat(name_.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            unlink(name_.c_str());
        }
        name_.clear();
        posix::disarmRemoval();
    }
    close(descriptor_);
    descriptor_ = -1;
}

bool StagingFile::ready() const
{
    return descriptor_ >= 0;
}

bool StagingFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    written_ += bytes.size();
    end_ = std::max(end_, offset + bytes.size());
    return writeAll(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
}

void StagingFile::release(std::uint64_t offset, std::uint64_t length)
{
    if (length > 0) {
        fallocate(descriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(length));
    }
}

bool StagingFile::sized()
{
    return end_ == size_ || ftruncate(descriptor_, static_cast<off_t>(size_)) == 0;
}

StagingFile::Named StagingFile::name(const std::string& path)
{
    if (!sized()) {
        return Named::failed;
    }
    if (name_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return Named::done;
        }
        if (errno == EEXIST) {
            return Named::taken;
        }
        // Without /proc, a process that may read any file can still name it.
        if (linkat(descriptor_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
            return Named::done;
        }
        return errno == EEXIST ? Named::taken : Named::failed;
    }
    // Read here rather than up front: most runs never need it. No other
    // thread makes files meanwhile.
    if (fchmod(descriptor_, newFileMode & ~currentUmask()) != 0) {
        return Named::failed;
    }
    const Named named = renameWithoutReplacing(name_, path);
    if (named == Named::done) {
        name_.clear();
        posix::disarmRemoval();
    }
    return named;
}

bool StagingFile::copyInto(std::FILE* stream)
{
    if (!sized() || std::fflush(stream) != 0) {
        return false;
    }
    const int to = fileno(stream);
    struct stat output {};
    if (fstat(to, &output) != 0) {
        return false;
    }
    if (!S_ISREG(output.st_mode)) {
        return streamAll(descriptor_, size_, to);
    }
    // Truncated only once the rest cannot fail for lack of space: what
    // truncating really frees, against what the new bytes really take.
    struct stat staging {};
    if (fstat(descriptor_, &staging) != 0) {
        return false;
    }
    const std::uint64_t takes = keepsHoles(to) ? written_ : size_;
    const bool besideAndGivesBack =
        staging.st_dev == output.st_dev && givesBackSpace(descriptor_, size_);
    std::uint64_t needed = besideAndGivesBack ? std::min(takes, copyPiece) : takes;
    constexpr unsigned metadataShare = 6; // 1/64 more for blocks of bookkeeping
    needed += takes >> metadataShare;
    if (needed > freeSpaceOf(to) + freedByTruncating(to, output)) {
        return false;
    }
    // From here until the output is whole again, a signal that would end
    // the run waits: the run then ends by it with the new bytes in place.
    const EndingSignalsHeld held;
    if (ftruncate(to, 0) != 0) {
        return false;
    }
    // Only the data: holes stay holes.
    bool inKernel = true;
    off_t at = 0;
    const auto end = static_cast<off_t>(size_);
    while (at < end) {
        off_t data = lseek(descriptor_, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // nothing but a hole to the end
        }
        off_t hole = data < 0 ? end : lseek(descriptor_, data, SEEK_HOLE);
        data = std::max<off_t>(data, at);
        hole = hole < 0 ? end : std::min(hole, end);
        for (off_t piece = data; piece < hole;) {
            const auto length = std::min<std::uint64_t>(hole - piece, copyPiece);
            if (!copyRange(descriptor_, piece, length, to, inKernel)) {
                return false;
            }
            release(piece, length);
            piece += static_cast<off_t>(length);
        }
        at = hole;
    }
    return ftruncate(to, end) == 0;
}

} // namespace platform
