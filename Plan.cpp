#include "Plan.h"

#include <algorithm>
#include <limits>

namespace {

using Kind = platform::OutputTarget::Kind;

// Whether a file beside the lone existing output may take its place: the
// system can, in one step of its journal, nothing keeps the old name where
// it is, and the folder has room for both files while the old one stays
// (otherwise the output is rewritten in place, which needs room for one of
// them).
bool replaceable(const OutputFacts& facts)
{
    const platform::FileFacts& file = facts.file;
    const platform::FolderFacts& folder = facts.folder;
    return !folder.path.empty() && file.lone && file.ours && !file.keepsItsName &&
           !folder.keepsNames && folder.replacesInOneStep && folder.room &&
           hasRoomBeside(facts.size, *folder.room);
}

// The folders a nameless staging file may go in, in order: beside the
// output, then the temporary ones. An existing file's pages are where they
// are; other pages of memory would count against a container's memory
// limit, and so would any for a device or a FIFO.
std::vector<std::string> namelessFolders(const OutputFacts& facts)
{
    std::vector<std::string> folders;
    if (!facts.folder.path.empty() && (facts.kind == Kind::regular || !facts.folder.memoryBacked)) {
        folders.push_back(facts.folder.path);
    }
    for (const platform::FolderFacts& temporary : facts.temporary) {
        if (!temporary.memoryBacked) {
            folders.push_back(temporary.path);
        }
    }
    return folders;
}

} // namespace

PathHolds whatPathHolds(const OutputFacts& facts)
{
    switch (facts.kind) {
    case Kind::absent:
        return PathHolds::nothing;
    case Kind::regular:
        return replaceable(facts) ? PathHolds::loneFile : PathHolds::anyOtherFile;
    case Kind::special:
    case Kind::nullDevice:
        break;
    }
    return PathHolds::deviceOrFifo;
}

Plan decide(const OutputFacts& facts)
{
    Plan plan;
    const platform::FolderFacts& folder = facts.folder;
    plan.folder = folder.path;
    plan.hiddenNamesBeside = !folder.keepsNames;
    if (folder.syncable) {
        plan.nameSync = NameSync::folder;
    } else {
        plan.nameSync = folder.namesSyncWithFiles ? NameSync::file : NameSync::fileSystem;
    }
    plan.openBeforeReplacing = !facts.file.copiedUpByWrites;
    plan.closeBeforeReplacing = !facts.system.replacesOpenFiles;
    switch (whatPathHolds(facts)) {
    case PathHolds::nothing:
        // No other place will do: the file must take the output's name. A
        // folder that takes no file costs the run no memory beyond the
        // window, and fails as it always did once the payload is checked.
        if (!folder.path.empty()) {
            plan.stages.push_back({Staging::besideToName, {folder.path}});
        }
        plan.stages.push_back({Staging::nowhere, {}});
        return plan;
    case PathHolds::loneFile:
        plan.stages.push_back({Staging::besideToReplace, {folder.path}});
        break;
    case PathHolds::anyOtherFile:
        break;
    case PathHolds::deviceOrFifo:
        if (facts.kind == Kind::nullDevice) {
            plan.stages = {{Staging::discarded, {}}};
            return plan;
        }
        break;
    }
    plan.stages.push_back({Staging::nameless, namelessFolders(facts)});
    plan.stages.push_back({Staging::memory, {}});
    return plan;
}

Progress start(Staging staging, const Plan& plan)
{
    Progress progress;
    progress.openBeforeReplacing = plan.openBeforeReplacing;
    progress.closeBeforeReplacing = plan.closeBeforeReplacing;
    progress.decodesAgain = staging == Staging::nowhere;
    switch (staging) {
    case Staging::besideToName:
        progress.step = Step::nameNew;
        break;
    case Staging::besideToReplace:
        progress.step = plan.openBeforeReplacing ? Step::openToReplace : Step::askWritable;
        break;
    case Staging::nameless:
    case Staging::memory:
        progress.step = Step::openToWrite;
        break;
    case Staging::nowhere:
        progress.step = Step::stageAgain;
        break;
    case Staging::discarded:
        progress.step = Step::openNullDevice;
        break;
    }
    return progress;
}

namespace {

Step stepAfter(const Progress& progress, Outcome outcome)
{
    if (outcome == Outcome::failed) {
        return Step::unwritable;
    }
    const bool ok = outcome == Outcome::ok;
    // A replacement found not possible after all leaves the output as it
    // was, to be rewritten in place; a running program cannot be.
    const Step instead = progress.running ? Step::unopenable : Step::openToWrite;
    switch (progress.step) {
    case Step::stageAgain:
        // No staging file after all: the payload is decoded again straight
        // into the output.
        return ok ? Step::nameNew : Step::openToWrite;
    case Step::nameNew:
        // A name found taken, or refused: that file is rewritten in place.
        return ok ? Step::done : Step::openToWrite;
    case Step::openToReplace:
        if (outcome == Outcome::running) {
            // Another file may take its name while it runs on from the old
            // one.
            return Step::openToRead;
        }
        return ok ? Step::takeAttributes : Step::unopenable;
    case Step::askWritable:
        return ok ? Step::openToRead : Step::unopenable;
    case Step::openToRead:
        return ok ? Step::takeAttributes : instead;
    case Step::takeAttributes:
        if (!ok) {
            return instead;
        }
        return progress.closeBeforeReplacing ? Step::closeOutput : Step::renameOver;
    case Step::closeOutput:
        return Step::renameOver;
    case Step::renameOver:
        return ok ? Step::done : instead;
    case Step::openToWrite:
        if (outcome == Outcome::created) {
            return progress.decodesAgain ? Step::fillNew : Step::rewrite;
        }
        return ok ? Step::rewrite : Step::unopenable;
    case Step::fillNew:
    case Step::rewrite:
        return ok ? Step::done : Step::unwritable;
    case Step::openNullDevice:
        return ok ? Step::done : Step::unopenable;
    case Step::done:
    case Step::unopenable:
    case Step::unwritable:
        break;
    }
    return progress.step;
}

} // namespace

Progress next(Progress progress, Outcome outcome)
{
    if (progress.step == Step::stageAgain && outcome == Outcome::ok) {
        progress.decodesAgain = false; // the bytes are in a file now
    }
    if (outcome == Outcome::running) {
        progress.running = true;
    }
    progress.step = stepAfter(progress, outcome);
    return progress;
}

std::uint64_t usable(const platform::Room& room)
{
    return room.mayUseReserve ? room.free : room.available;
}

std::uint64_t roomNeeded(const RewriteFacts& facts)
{
    const platform::Room& room = facts.room;
    // What the new bytes take: a file system that keeps no holes writes the
    // zeros too.
    const std::uint64_t takes = room.keepsHoles ? facts.data : facts.size;
    // A staging file that punches a hole for each chunk it has copied keeps its
    // room and the output's from overlapping by more than one chunk; any
    // other staging file keeps its room, counted already as taken.
    const std::uint64_t peak = facts.stagingPunchesHoles ? std::min(takes, chunkSize) : takes;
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

bool hasRoomBeside(std::uint64_t size, const platform::Room& room)
{
    RewriteFacts facts;
    facts.size = size;
    facts.data = size;
    facts.room = room;
    return roomNeeded(facts) <= usable(room);
}

bool isAbandoned(const LeftoverFacts& facts)
{
    return facts.regular && facts.oneName && facts.unheld && facts.lockSeen &&
           (facts.marked || !facts.marksKept);
}
