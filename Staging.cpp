// The staging file: where the unpacked bytes wait until they are verified,
// and every decision about it. Each system gives only its primitives
// (platform/FileSystem.h); what to make where, when a place has room, when
// an existing output may be truncated and when the ending signals wait is
// decided here, once.
//
// A staging file's states, and the calls that move it between them:
//
//   made ---------- constructor: unnamed, or with a hidden name that goes
//    |              however the run ends; nameless for a rewrite or a stream
//   reserved ------ constructor: its size set and its room held where the
//    |              file system can; the first place with room wins
//   filled -------- write() for the data, release() for blocks of zeros
//    |
//    +-- named ---- name(): a new output takes the output's name, never
//    |              replacing anything; the file is then the output
//    +-- replacing  putInto(): a lone existing output's owner, mode and
//    |              attributes taken, then its name in one rename; a file
//    |              beside the output with room for both, made nameless
//    |              and given a hidden name only just before
//    +-- copied --- putInto(), where the output cannot be replaced: it is
//    |              truncated only once the new bytes are known to fit, and
//    |              gets every stretch, which the staging file then gives
//    |              back; a device or FIFO gets all bytes in order
//   discarded ----- destructor, or a signal that ends the run: the file and
//                   any hidden name it still has are gone

#include "Staging.h"

#include "platform/Path.h"
#include "platform/Signals.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// Bytes copied at a time into an existing output, each given back by the
// staging file once copied: the copy needs about this much room beyond the
// output.
constexpr std::uint64_t copyPiece = 1U << 20U;

// Below this the work is over before a full file system would show, and
// holding the room costs small files a tenth of their time.
constexpr std::uint64_t worthReserving = 1U << 20U;

enum class Reserved { room, noRoom, unusable };

// The bytes this process may still write on a file system.
std::uint64_t usable(const platform::Room& room)
{
    return room.mayUseReserve ? room.free : room.available;
}

// Gives the file its size and holds the room for all of it, so that a full
// file system shows before the work. Where the room is not there the file
// stays sparse: an output with holes may still fit, and a real lack of room
// shows as a failed write. Where the file system cannot hold room ahead
// (FUSE, NFS, a file with holes on Windows), its free room tells.
Reserved reserve(int file, std::uint64_t size, bool withHoles)
{
    if (withHoles) {
        platform::allowHoles(file);
    }
    if (size < worthReserving) {
        return Reserved::room; // sized once written (see sized())
    }
    switch (platform::holdRoom(file, size)) {
    case platform::Hold::held:
    case platform::Hold::refused:
        return Reserved::room;
    case platform::Hold::lacking:
        return Reserved::noRoom;
    case platform::Hold::cannotHold: {
        const auto room = platform::roomOf(file);
        return !room || usable(*room) >= size ? Reserved::room : Reserved::noRoom;
    }
    case platform::Hold::unusable:
        break;
    }
    return Reserved::unusable;
}

// What `make` gives for the first hidden name for `outputName` whose form
// the file system takes; the last refusal when it takes none.
template <typename Make>
platform::HiddenFile firstHiddenName(const std::string& outputName, const Make& make)
{
    platform::HiddenFile made;
    for (const std::string& stem : hiddenStems(outputName, platform::longestName())) {
        made = make(stem);
        if (!made.nameRefused) {
            break;
        }
    }
    return made;
}

// A file with no name anyone could see: unnamed, or else made with a hidden
// name that it loses at once.
int namelessFileIn(const std::string& folder, const std::string& outputName)
{
    if (const int unnamed = platform::makeUnnamedFile(folder); unnamed >= 0) {
        return unnamed;
    }
    const platform::EndingSignalsHeld held;
    return firstHiddenName(outputName,
                           [&folder](const std::string& stem) {
                               return platform::makeHiddenFile(folder, stem,
                                                               platform::Lifetime::nameless);
                           })
        .file;
}

} // namespace

std::array<std::string, 2> hiddenStems(std::string_view outputName, platform::NameLimit limit)
{
    constexpr std::string_view suffix = ".orepack-";
    constexpr std::size_t randomLetters = 6;
    const std::size_t reserved = 1 + suffix.size() + randomLetters; // ".", suffix, letters
    const std::size_t most = limit.most > reserved ? limit.most - reserved : 0;
    // A character is a lead byte and the continuation bytes after it; a file
    // system that checks names (exFAT) refuses half of one.
    constexpr unsigned continuationMask = 0xC0U;
    constexpr unsigned continuation = 0x80U;
    std::size_t cut = 0;
    std::size_t units = 0;
    while (cut < outputName.size()) {
        std::size_t next = cut + 1;
        while (next < outputName.size() &&
               (static_cast<unsigned char>(outputName[next]) & continuationMask) == continuation) {
            ++next;
        }
        // UTF-16 spells a four-byte character as two units, any other as one.
        constexpr std::size_t fourBytes = 4;
        const std::size_t length = next - cut;
        const std::size_t taken = limit.inUtf16Units ? (length >= fourBytes ? 2 : 1) : length;
        if (units + taken > most) {
            break;
        }
        units += taken;
        cut = next;
    }
    std::string named = ".";
    named += outputName.substr(0, cut);
    named += suffix;
    return {named, std::string(suffix)};
}

std::uint64_t roomNeeded(const RewriteFacts& facts)
{
    const platform::Room& room = facts.room;
    // What the new bytes take: a file system that keeps no holes writes the
    // zeros too.
    const std::uint64_t takes = room.keepsHoles ? facts.data : facts.size;
    // A staging file that gives back each stretch as it is copied keeps its
    // room and the output's from overlapping by more than one stretch; any
    // other staging file keeps its room, counted already as taken.
    const std::uint64_t peak = facts.stagingGivesBack ? std::min(takes, copyPiece) : takes;
    const std::uint64_t cluster = std::max<std::uint64_t>(room.cluster, 1);
    if (peak > std::numeric_limits<std::uint64_t>::max() - cluster) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    const std::uint64_t needed = (peak + cluster - 1) / cluster * cluster;
    const std::uint64_t bookkeeping = room.bookkeepingPer == 0 ? 0 : takes / room.bookkeepingPer;
    return needed > std::numeric_limits<std::uint64_t>::max() - bookkeeping
               ? std::numeric_limits<std::uint64_t>::max()
               : needed + bookkeeping;
}

bool hasRoomForRewrite(const RewriteFacts& facts)
{
    // A write past the file-size limit fails half way.
    if (facts.size > facts.sizeLimit) {
        return false;
    }
    const std::uint64_t needed = roomNeeded(facts);
    const std::uint64_t free = usable(facts.room);
    return needed <= free || needed - free <= facts.freed;
}

bool mayTruncate(int output, std::uint64_t size, std::uint64_t data, int staging)
{
    const auto room = platform::roomOf(output);
    const auto freed = platform::freedByTruncating(output);
    if (!room || !freed) {
        return false;
    }
    RewriteFacts facts;
    facts.size = size;
    facts.sizeLimit = platform::largestFileSize();
    facts.data = data;
    facts.room = *room;
    facts.freed = *freed;
    facts.stagingGivesBack = staging >= 0 && platform::countsOnGivenBackRoom() &&
                             platform::onSameVolume(staging, output) &&
                             platform::givesBackRoom(staging, size);
    if (!hasRoomForRewrite(facts)) {
        return false;
    }
    // The file system has the last word where it can give it: it knows the
    // quotas, and which reserve this process may take.
    const std::uint64_t needed = roomNeeded(facts);
    return needed <= facts.freed ||
           platform::confirmRoom(output, needed - facts.freed) != platform::Hold::lacking;
}

bool settle(int output, bool withAttributes)
{
    return !OREPACK_DURABLE || platform::syncData(output, withAttributes);
}

bool settleName(int output, const std::string& path)
{
    return !OREPACK_DURABLE || platform::syncName(output, path);
}

StagingFile::StagingFile(const std::string& path, std::uint64_t size, Purpose purpose)
    : size_(size), purpose_(purpose)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return;
    }
    const auto place = platform::placeOf(path);
    if (!place) {
        return;
    }
    if (purpose == Purpose::newOutput) {
        makeBeside(place->folder, place->name);
        return;
    }
    if (purpose == Purpose::rewrite && platform::isLoneFile(path, -1)) {
        makeReplacement(place->folder, place->name);
    }
    if (file_ < 0) {
        makeWherever(place->folder, place->name, purpose);
    }
}

// In the output's folder, so that the file can take the output's name: no
// other place will do.
bool StagingFile::makeBeside(const std::string& folder, const std::string& outputName)
{
    file_ = platform::makeUnnamedFile(folder);
    if (file_ < 0) {
        const platform::EndingSignalsHeld held;
        auto made = firstHiddenName(outputName, [&folder](const std::string& stem) {
            return platform::makeHiddenFile(folder, stem, platform::Lifetime::untilNamed);
        });
        file_ = made.file;
        hidden_ = std::move(made.path);
    }
    // A new output is never marked as a file with holes: the mark would stay
    // with it.
    const Reserved reserved = file_ < 0 ? Reserved::unusable : reserve(file_, size_, false);
    if (reserved == Reserved::unusable) {
        discard();
    }
    return reserved == Reserved::room;
}

// Beside the existing output, to take its place, only where the room for
// all of it is there while the old bytes stay: else the output is rewritten
// in place, which needs room for one of them. A small file's room is not
// held ahead, so it is counted.
void StagingFile::makeReplacement(const std::string& folder, const std::string& outputName)
{
    bool room = makeBeside(folder, outputName);
    if (room && size_ < worthReserving) {
        const auto had = platform::roomOf(file_);
        RewriteFacts facts;
        facts.size = size_;
        facts.data = size_;
        if (had) {
            facts.room = *had;
        }
        room = had && roomNeeded(facts) <= usable(*had);
    }
    if (!room) {
        discard();
        return;
    }
    replaces_ = true;
}

// The first place with room for the whole output; failing that, the first
// place at all, for an output with holes may still fit.
void StagingFile::makeWherever(const std::string& folder, const std::string& outputName,
                               Purpose purpose)
{
    std::vector<std::string> places;
    if (!folder.empty()) {
        places.push_back(folder);
    }
    for (std::string& temporary : platform::temporaryFolders()) {
        places.push_back(std::move(temporary));
    }
    for (const std::string& place : places) {
        const bool beside = place == folder;
        // An existing file's pages are where they are; other pages of memory
        // would count against a container's memory limit.
        if ((purpose == Purpose::stream || !beside) && platform::isMemoryBacked(place)) {
            continue;
        }
        const int file = namelessFileIn(place, outputName);
        Reserved reservation = file < 0 ? Reserved::unusable : reserve(file, size_, true);
        // Beside the output a staging file leaves room for the copy only if
        // it gives back each stretch once copied; elsewhere is better.
        if (reservation == Reserved::room && purpose == Purpose::rewrite && beside &&
            platform::countsOnGivenBackRoom() && !platform::givesBackRoom(file, size_)) {
            reservation = Reserved::noRoom;
        }
        if (reservation == Reserved::unusable) {
            if (file >= 0) {
                platform::discardFile(file, {});
            }
            continue;
        }
        const bool reserved = reservation == Reserved::room;
        if (file_ < 0 || reserved) {
            discard();
            file_ = file;
        } else {
            platform::discardFile(file, {});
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
    if (file_ >= 0) {
        platform::discardFile(file_, hidden_);
    }
    file_ = -1;
    hidden_.clear();
}

bool StagingFile::ready() const
{
    return file_ >= 0;
}

bool StagingFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    written_ += bytes.size();
    end_ = std::max(end_, offset + bytes.size());
    if (!platform::writeAt(file_, offset, bytes)) {
        return false;
    }
    // The bytes of a new output go to its disk as they come, so that the
    // sync before it takes its name waits for little.
    if (purpose_ == Purpose::newOutput || replaces_) {
        platform::startWriteback(file_, offset, bytes.size());
    }
    return true;
}

void StagingFile::release(std::uint64_t offset, std::uint64_t length)
{
    if (length > 0) {
        platform::giveBack(file_, offset, length);
    }
}

bool StagingFile::sized()
{
    return end_ == size_ || platform::setSize(file_, size_);
}

StagingFile::Named StagingFile::name(const std::string& path)
{
    if (!sized()) {
        return Named::failed;
    }
    // The bytes before the name: after a power cut the name leads to all
    // of them or is not there.
    if (!settle(file_)) {
        return Named::unwritable;
    }
    const platform::Named named = hidden_.empty() ? platform::nameUnnamed(file_, path)
                                                  : platform::nameHidden(file_, hidden_, path);
    if (named == platform::Named::taken) {
        return Named::taken;
    }
    if (named != platform::Named::done) {
        return Named::failed;
    }
    hidden_.clear();
    if (!settleName(file_, path)) {
        platform::unname(file_, path);
        return Named::unwritable;
    }
    return Named::done;
}

bool StagingFile::putInto(const std::string& path, std::FILE* stream)
{
    if (replaces_) {
        switch (replace(path, stream)) {
        case Replaced::done:
            return true;
        case Replaced::unwritable:
            return false;
        case Replaced::notHere:
            break;
        }
    }
    return copyInto(stream);
}

// The checks again, now that the output is open: it may have changed since
// the staging file was made. The bytes reach the disk before the name, the
// name before the end; a cut at any moment leaves the old file or the new.
StagingFile::Replaced StagingFile::replace(const std::string& path, std::FILE* stream)
{
    const int output = platform::descriptorOf(stream);
    const auto place = platform::placeOf(path);
    if (!place || !sized() || !platform::isLoneFile(path, output) ||
        !platform::onSameVolume(file_, output) || !platform::takeAttributes(output, file_)) {
        return Replaced::notHere;
    }
    // The attributes it took count as much as its bytes.
    if (!settle(file_, true)) {
        return Replaced::unwritable;
    }
    // A file with no name gets a hidden one, which a signal that comes
    // before the rename takes away again.
    const platform::EndingSignalsHeld held;
    const bool nameless = hidden_.empty();
    if (nameless) {
        hidden_ = firstHiddenName(place->name, [this, &place](const std::string& stem) {
                      return platform::nameHiddenly(file_, place->folder, stem);
                  }).path;
    }
    if (hidden_.empty() ||
        platform::replaceByHidden(file_, hidden_, path) != platform::Named::done) {
        // Nameless again, for the copy in place that follows.
        if (nameless && !hidden_.empty()) {
            platform::dropHiddenName(file_, hidden_);
            hidden_.clear();
        }
        return Replaced::notHere;
    }
    hidden_.clear();
    return settleName(file_, path) ? Replaced::done : Replaced::unwritable;
}

bool StagingFile::copyInto(std::FILE* stream)
{
    if (!sized() || std::fflush(stream) != 0) {
        return false;
    }
    const int output = platform::descriptorOf(stream);
    if (!platform::isRegularFile(output)) {
        return platform::streamAll(file_, size_, output) && settle(output);
    }
    // Truncated only once the rest cannot fail for want of room.
    if (!mayTruncate(output, size_, written_, file_)) {
        return false;
    }
    // From here until the output is whole again, a signal that would end
    // the run waits: the run then ends by it with the new bytes in place.
    const platform::EndingSignalsHeld held;
    if (!platform::setSize(output, 0)) {
        return false;
    }
    for (std::uint64_t at = 0; at < size_; at += copyPiece) {
        const std::uint64_t length = std::min(copyPiece, size_ - at);
        if (!platform::copyData(file_, at, length, output)) {
            return false;
        }
        platform::startWriteback(output, at, length);
        release(at, length);
    }
    return platform::setSize(output, size_) && settle(output);
}
