// The staging file: where the unpacked bytes wait until they are verified.
// Where it is made, and how it then reaches the output, the plan (Plan.h)
// has decided; this file keeps only the file's own life, on the primitives
// each system gives (platform/FileSystem.h).
//
// A staging file's states (StagingFile::State), and the calls that move it
// between them; a call made out of turn fails and changes nothing:
//
//   absent ------- not made: no folder of its stage gave one
//    |
//   filling ------ constructor, in the folders its stage names, once any
//    |             staging file beside the output that no live run holds is
//    |             gone: unnamed, or with a hidden name that goes however
//    |             the run ends (only where the plan allows hidden names
//    |             beside the output); nameless for a copy; marked as a live
//    |             run's; its room held where the file system can, the first
//    |             place with room winning. write() for the data, punchHole()
//    |             for blocks of zeros
//   filled ------- complete(): the output's size
//    +-- named --- name(): a new output takes the output's name, never
//    |             replacing anything; the file is then the output.
//    |             takePlace(), after prepareReplacement() took a lone
//    |             existing output's owner, mode and attributes (prepared):
//    |             its name in one rename, an unnamed file given a hidden
//    |             name only just before. Either, refused, goes back to filled
//    +-- copied -- copyInto(): the output, cut short once the new bytes are
//                  known to fit, gets every chunk, where the staging file
//                  then punches a hole; a device or FIFO gets all bytes in order
//   absent ------- discard(), from any state, by the destructor or a signal
//                  that ends the run: the file and any hidden name it still
//                  has are gone

#include "Staging.h"

#include "platform/Path.h"
#include "platform/Signals.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <random>
#include <string_view>
#include <utility>

namespace {

// Below this the work is over before a full file system would show, and
// holding the room costs small files a tenth of their time.
constexpr std::uint64_t worthReserving = 1U << 20U;

// How many bytes a large output's staging file takes between syncs while the
// bytes still come: the sync before the name then waits for about as many.
constexpr std::uint64_t earlySyncEvery = 4U << 20U;

enum class Reserved { room, noRoom, unusable };

// Gives the file its size and holds the room for all of it, so that a full
// file system shows before the work. Where the room is not there the file
// stays sparse: an output with holes may still fit, and a real lack of room
// shows as a failed write. Where the file system cannot hold room ahead
// (FUSE, NFS, a file with holes on Windows), its free room tells, by the
// rule the plan counted with (hasRoomBeside()).
Reserved reserveRoom(int file, std::uint64_t size, bool withHoles)
{
    if (withHoles) {
        platform::allowHoles(file);
    }
    if (size < worthReserving) {
        return Reserved::room; // sized once written (see complete())
    }
    switch (platform::reserve(file, size)) {
    case platform::Reservation::reserved:
    case platform::Reservation::refused:
        return Reserved::room;
    case platform::Reservation::noRoom:
        return Reserved::noRoom;
    case platform::Reservation::cannotReserve: {
        const auto room = platform::roomOf(file);
        return !room || hasRoomBeside(size, *room) ? Reserved::room : Reserved::noRoom;
    }
    case platform::Reservation::unusable:
        break;
    }
    return Reserved::unusable;
}

int unnamedFileIn(const std::string& folder)
{
    if constexpr (platform::capabilities.unnamedFiles) {
        return platform::makeUnnamedFile(folder);
    } else {
        return -1;
    }
}

// Gives the staging file `file`, unnamed or with the hidden name `hidden`,
// the name `path`.
platform::Named nameStaged(int file, const std::string& hidden, const std::string& path)
{
    if constexpr (platform::capabilities.unnamedFiles) {
        if (hidden.empty()) {
            return platform::linkFile(file, path, platform::Lifetime::kept);
        }
    }
    return platform::renameFile(file, hidden, path, false);
}

// Eight hex digits that stand for the whole output name (FNV-1a): a stem
// made from a cut name, or none, is still this output's alone.
std::string nameTag(std::string_view outputName)
{
    constexpr std::uint32_t offsetBasis = 2166136261U;
    constexpr std::uint32_t prime = 16777619U;
    std::uint32_t hash = offsetBasis;
    for (const char letter : outputName) {
        hash = (hash ^ static_cast<unsigned char>(letter)) * prime;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr unsigned digitBits = 4;
    constexpr unsigned digitMask = 0xFU;
    std::string tag;
    for (unsigned shift = sizeof hash * CHAR_BIT; shift > 0;) {
        shift -= digitBits;
        tag += digits[(hash >> shift) & digitMask];
    }
    return tag;
}

// How many bytes of `outputName` fit in `most` units of a name, cut at a
// whole character: a file system that checks names (exFAT) refuses half of
// one.
std::size_t wholeCharactersIn(std::string_view outputName, std::size_t most, bool inUtf16Units)
{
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
        const std::size_t taken = inUtf16Units ? (length >= fourBytes ? 2 : 1) : length;
        if (units + taken > most) {
            break;
        }
        units += taken;
        cut = next;
    }
    return cut;
}

constexpr std::string_view stemSuffix = ".orepack-";
constexpr std::size_t randomLetters = 6;

// A hidden name for a staging file of the output `outputName` in `folder`,
// which `give` makes or links the file by: another random name while one is
// taken, the shorter stem where the file system refuses the form of the
// longer. Empty when none could be had.
template <typename Give>
std::string firstFreeHiddenName(const std::string& folder, const std::string& outputName,
                                const Give& give)
{
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int attempts = 100;
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    for (const std::string& stem : hiddenStems(outputName, platform::longestName())) {
        platform::Named named = platform::Named::taken;
        for (int attempt = 0; attempt < attempts && named == platform::Named::taken; ++attempt) {
            std::string name = stem;
            for (std::size_t letter = 0; letter < randomLetters; ++letter) {
                name += letters[pick(random)];
            }
            std::string path = platform::pathIn(folder, name);
            named = give(path);
            if (named == platform::Named::done) {
                return path;
            }
        }
        if (named != platform::Named::badName) {
            break;
        }
    }
    return {};
}

// Whether `path` still names the file open on `output`, lone and ours, as
// the plan found it.
bool stillLone(const std::string& path, int output)
{
    const platform::FileFacts facts = platform::factsOfFile(path);
    return facts.lone && facts.ours && platform::stillLeadsTo(path, output);
}

} // namespace

std::array<std::string, 2> hiddenStems(std::string_view outputName, platform::NameLimit limit)
{
    const std::string tag = nameTag(outputName);
    const std::size_t reserved = 1 + stemSuffix.size() + randomLetters; // ".", suffix, letters
    const std::size_t most = limit.most > reserved ? limit.most - reserved : 0;
    std::string named = ".";
    if (const std::size_t whole = wholeCharactersIn(outputName, most, limit.inUtf16Units);
        whole == outputName.size()) {
        named += outputName;
    } else {
        // A cut name is shared by every name that starts alike: the tag
        // after it makes the stem this output's.
        const std::size_t tagged = 1 + tag.size();
        const std::size_t room = most > tagged ? most - tagged : 0;
        named += outputName.substr(0, wholeCharactersIn(outputName, room, limit.inUtf16Units));
        named += '~';
        named += tag;
    }
    named += stemSuffix;
    std::string tagged(stemSuffix);
    tagged += tag;
    tagged += '-';
    return {named, tagged};
}

bool isStagingName(std::string_view name, std::string_view outputName,
                   std::span<const std::string> stems)
{
    const auto letterOrDigit = [](char letter) {
        return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z') ||
               (letter >= '0' && letter <= '9');
    };
    return name != outputName && std::ranges::any_of(stems, [&](const std::string& stem) {
               return name.size() == stem.size() + randomLetters && name.starts_with(stem) &&
                      std::ranges::all_of(name.substr(stem.size()), letterOrDigit);
           });
}

// Only what a held regular file tells is decided on; anything else under
// such a name is left unopened.
void removeAbandoned(const std::string& folder, const std::string& outputName)
{
    const auto stems = hiddenStems(outputName, platform::longestName());
    for (const std::string& name : platform::filesIn(folder)) {
        if (!isStagingName(name, outputName, stems)) {
            continue;
        }
        const platform::HeldFile held = platform::holdFile(folder, name);
        if (held.file < 0) {
            continue;
        }
        LeftoverFacts facts;
        facts.unheld = true;
        if (const auto status = platform::statusOf(held.file)) {
            facts.regular = status->regular;
            facts.oneName = status->links == 1;
        }
        const platform::HeldFile other = platform::holdFile(folder, name);
        facts.lockSeen = other.refused;
        if (other.file >= 0) {
            static_cast<void>(platform::closeFile(other.file));
        }
        const auto mark = platform::carriesMark(held.file);
        facts.marksKept = mark.has_value();
        facts.marked = mark.value_or(false);
        if (isAbandoned(facts)) {
            // Only while the name still leads to it: a file renamed over it
            // meanwhile is not this one.
            platform::unname(held.file, platform::pathIn(folder, name));
        }
        static_cast<void>(platform::closeFile(held.file));
    }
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
    facts.stagingPunchesHoles = staging >= 0 && platform::capabilities.countsOnPunchedHoles &&
                                platform::onSameVolume(staging, output) &&
                                platform::punchesHoles(staging, size);
    if (!hasRoomForRewrite(facts)) {
        return false;
    }
    // The file system has the last word where it can give it: it knows the
    // quotas, and which reserve this process may take.
    const std::uint64_t needed = roomNeeded(facts);
    return needed <= facts.freed ||
           platform::confirmRoom(output, needed - facts.freed) != platform::Reservation::noRoom;
}

bool syncBytes(int output, bool withAttributes)
{
    return !OREPACK_DURABLE || platform::syncData(output, withAttributes);
}

// A folder that can no longer be opened, as the plan found it could, leaves
// the whole file system to be synced.
bool syncName(int output, const std::string& path, NameSync how)
{
    if (!OREPACK_DURABLE) {
        return true;
    }
    switch (how) {
    case NameSync::folder:
        if (const auto synced = platform::syncFolderOf(path)) {
            return *synced;
        }
        break;
    case NameSync::file:
        return platform::syncData(output, true);
    case NameSync::fileSystem:
        break;
    }
    return platform::syncFileSystem(output);
}

StagingFile::StagingFile(const Stage& stage, const Plan& plan, std::string outputName,
                         std::uint64_t size)
    : size_(size), staging_(stage.staging), outputName_(std::move(outputName)),
      hiddenNamesBeside_(plan.hiddenNamesBeside), nameSync_(plan.nameSync),
      besideFolder_(plan.folder)
{
    // Only for an output worth a second thread (Worker): a smaller one is
    // on the disk before a thread for these syncs would pay for itself.
    if (stage.staging != Staging::nameless && Worker::worthAThread(size)) {
        earlySyncs_.emplace([this] { return syncBytes(file_); });
    }
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        stage.folders.empty()) {
        return;
    }
    // What a run that could not clean up left beside this output goes
    // first, where names made there can be taken away.
    const bool beside =
        stage.staging == Staging::besideToName || stage.staging == Staging::besideToReplace;
    if (beside && hiddenNamesBeside_) {
        removeAbandoned(besideFolder_, outputName_);
    }
    switch (stage.staging) {
    case Staging::besideToName:
        makeBeside(stage.folders.front());
        break;
    case Staging::besideToReplace:
        makeReplacement(stage.folders.front());
        break;
    case Staging::nameless:
        makeNameless(stage.folders);
        break;
    case Staging::memory:
    case Staging::nowhere:
    case Staging::discarded:
        break;
    }
    if (file_ >= 0) {
        state_ = State::filling;
    }
}

// In the output's folder, so that the file can take the output's name: no
// other place will do. A hidden name only where it can be taken away again.
bool StagingFile::makeBeside(const std::string& folder)
{
    file_ = unnamedFileIn(folder);
    if (file_ < 0 && hiddenNamesBeside_) {
        const platform::EndingSignalsHeld held;
        hidden_ = firstFreeHiddenName(folder, outputName_, [this](const std::string& path) {
            const platform::MadeFile made =
                platform::makeFile(path, platform::Lifetime::untilNamed);
            file_ = made.file;
            return made.named;
        });
    }
    // A new output is never marked as a file with holes: the mark would stay
    // with it.
    const Reserved reserved = file_ < 0 ? Reserved::unusable : reserveRoom(file_, size_, false);
    if (reserved == Reserved::unusable) {
        discard();
    }
    return reserved == Reserved::room;
}

// Beside the existing output, to take its place, only where the room for
// all of it is there while the old bytes stay (the plan counted it; a large
// file's reservation asks the file system, quotas and all): else the output
// is rewritten in place, which needs room for one of them.
void StagingFile::makeReplacement(const std::string& folder)
{
    if (!makeBeside(folder)) {
        discard();
    }
}

// A file with no name anyone could see: unnamed, or else made with a hidden
// name that it loses at once, where the folder lets it be taken away.
int StagingFile::namelessFileIn(const std::string& folder) const
{
    if (const int unnamed = unnamedFileIn(folder); unnamed >= 0) {
        return unnamed;
    }
    if (folder == besideFolder_ && !hiddenNamesBeside_) {
        return -1;
    }
    const platform::EndingSignalsHeld held;
    int file = -1;
    firstFreeHiddenName(folder, outputName_, [&file](const std::string& path) {
        const platform::MadeFile made = platform::makeFile(path, platform::Lifetime::nameless);
        file = made.file;
        return made.named;
    });
    return file;
}

// The first place with room for the whole output; failing that, the first
// place at all, for an output with holes may still fit.
void StagingFile::makeNameless(const std::vector<std::string>& folders)
{
    for (const std::string& place : folders) {
        const int file = namelessFileIn(place);
        Reserved reservation = file < 0 ? Reserved::unusable : reserveRoom(file, size_, true);
        // Beside the output a staging file leaves room for the copy only if
        // it punches a hole for each chunk once copied; elsewhere is better.
        if (reservation == Reserved::room && place == besideFolder_ &&
            platform::capabilities.countsOnPunchedHoles && !platform::punchesHoles(file, size_)) {
            reservation = Reserved::noRoom;
        }
        if (reservation == Reserved::unusable) {
            if (file >= 0) {
                static_cast<void>(platform::closeFile(file));
            }
            continue;
        }
        const bool reserved = reservation == Reserved::room;
        if (file_ < 0 || reserved) {
            discard();
            file_ = file;
        } else {
            static_cast<void>(platform::closeFile(file));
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
    if (earlySyncs_) {
        (void)earlySyncs_->finish(); // before the file it syncs is closed
    }
    if (file_ >= 0) {
        if (!hidden_.empty()) {
            platform::unname(file_, hidden_);
        }
        static_cast<void>(platform::closeFile(file_));
    }
    file_ = -1;
    hidden_.clear();
    state_ = State::absent;
}

bool StagingFile::ready() const
{
    return file_ >= 0;
}

bool StagingFile::write(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (state_ != State::filling) {
        return false;
    }
    written_ += bytes.size();
    end_ = std::max(end_, offset + bytes.size());
    if (!platform::writeAt(file_, offset, bytes)) {
        return false;
    }
    // The bytes of a file that is to become the output go to its disk as
    // they come, so that the sync before it takes the name waits for little.
    // A large output's are also synced beside the writing every few MiB: a
    // disk whose cache flush takes as long as the bytes it holds (a virtual
    // disk) would otherwise keep that sync waiting for all of them.
    if (staging_ != Staging::nameless) {
        platform::startWriteback(file_, offset, bytes.size());
        unsynced_ += bytes.size();
        if (earlySyncs_ && unsynced_ >= earlySyncEvery && earlySyncs_->start()) {
            unsynced_ = 0;
        }
    }
    return true;
}

// A failure the disk reported to a sync beside the writing may not be
// reported again: it counts as the sync before the name failing.
bool StagingFile::earlySyncsHeld()
{
    return !earlySyncs_ || earlySyncs_->finish();
}

void StagingFile::punchHole(std::uint64_t offset, std::uint64_t length)
{
    if (length > 0 && (state_ == State::filling || state_ == State::copied)) {
        platform::punchHole(file_, offset, length);
    }
}

bool StagingFile::complete()
{
    return moves(State::filling, State::filled) &&
           (end_ == size_ || platform::setSize(file_, size_));
}

// Each move is made only from the state it starts from: a move out of turn
// fails, and changes nothing.
bool StagingFile::moves(State from, State to)
{
    if (state_ != from) {
        return false;
    }
    state_ = to;
    return true;
}

StagingFile::Named StagingFile::name(const std::string& path)
{
    if (!moves(State::filled, State::named)) {
        return Named::failed;
    }
    // The bytes before the name: after a power cut the name leads to all
    // of them or is not there.
    if (!earlySyncsHeld() || !syncBytes(file_)) {
        return Named::unwritable;
    }
    const platform::Named named = nameStaged(file_, hidden_, path);
    if (named != platform::Named::done) {
        state_ = State::filled;
        return named == platform::Named::taken ? Named::taken : Named::failed;
    }
    hidden_.clear();
    if (!syncName(file_, path, nameSync_)) {
        platform::unname(file_, path);
        return Named::unwritable;
    }
    return Named::done;
}

// The checks again, now that the output is open: it may have changed since
// the plan was made. The bytes reach the disk before the name, the name
// before the end; a cut at any moment leaves the old file or the new.
StagingFile::Replaced StagingFile::prepareReplacement(const std::string& path, int output)
{
    if (!moves(State::filled, State::prepared)) {
        return Replaced::notHere;
    }
    if (!stillLone(path, output) || !platform::takeAttributes(output, file_)) {
        state_ = State::filled;
        return Replaced::notHere;
    }
    // The attributes it took count as much as its bytes.
    return earlySyncsHeld() && syncBytes(file_, true) ? Replaced::done : Replaced::unwritable;
}

StagingFile::Replaced StagingFile::takePlace(const std::string& path)
{
    if (!moves(State::prepared, State::named)) {
        return Replaced::notHere;
    }
    // A file with no name gets a hidden one, which a signal that comes
    // before the rename takes away again.
    const platform::EndingSignalsHeld held;
    bool nameless = false;
    if constexpr (platform::capabilities.unnamedFiles) {
        nameless = hidden_.empty();
        if (nameless) {
            hidden_ =
                firstFreeHiddenName(besideFolder_, outputName_, [this](const std::string& path) {
                    return platform::linkFile(file_, path, platform::Lifetime::untilNamed);
                });
        }
    }
    if (hidden_.empty() ||
        platform::renameFile(file_, hidden_, path, true) != platform::Named::done) {
        // Nameless again, for the copy in place that follows.
        if (nameless && !hidden_.empty()) {
            platform::unname(file_, hidden_);
            hidden_.clear();
        }
        state_ = State::filled;
        return Replaced::notHere;
    }
    hidden_.clear();
    return syncName(file_, path, nameSync_) ? Replaced::done : Replaced::unwritable;
}

bool StagingFile::copyInto(int output)
{
    if (!moves(State::filled, State::copied)) {
        return false;
    }
    if (!platform::isRegularFile(output)) {
        return platform::streamAll(file_, size_, output);
    }
    for (std::uint64_t at = 0; at < size_; at += chunkSize) {
        const std::uint64_t length = std::min(chunkSize, size_ - at);
        if (!platform::copyData(file_, at, length, output)) {
            return false;
        }
        platform::startWriteback(output, at, length);
        punchHole(at, length);
    }
    return true;
}
