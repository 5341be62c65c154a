// Where the new bytes wait and how they reach the output path, decided on
// the facts each situation gives. A pure function: these run as any user on
// every build; the mounted file systems of output_test.cpp and
// staging_test.cpp show that the facts are gathered right.

#include "Plan.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Kind = platform::OutputTarget::Kind;

constexpr std::uint64_t mebibyte = 1U << 20U;
constexpr platform::Capabilities linuxSystem{
    .unnamedFiles = true, .replacesOpenFiles = true, .countsOnPunchedHoles = true};
constexpr platform::Capabilities windowsSystem{};

platform::Room roomOf(std::uint64_t available)
{
    platform::Room room;
    room.available = available;
    room.free = available;
    room.cluster = 4096;
    room.keepsHoles = true;
    room.bookkeepingPer = 64;
    return room;
}

platform::FolderFacts folder(const std::string& path, bool memoryBacked = false)
{
    platform::FolderFacts facts;
    facts.path = path;
    facts.namesSyncWithFiles = true;
    facts.memoryBacked = memoryBacked;
    facts.room = roomOf(100 * mebibyte);
    return facts;
}

// A 10 MiB output in /d, on ext4, with /var/tmp and /tmp (a tmpfs) to stage
// elsewhere; `change` makes it the situation of a row.
OutputFacts situation(Kind kind, const std::function<void(OutputFacts&)>& change)
{
    OutputFacts facts;
    facts.kind = kind;
    facts.size = 10 * mebibyte;
    facts.folder = folder("/d");
    facts.temporary = {folder("/var/tmp"), folder("/tmp", true)};
    facts.system = linuxSystem;
    if (kind == Kind::regular) {
        facts.file.lone = true;
        facts.file.ours = true;
    }
    change(facts);
    return facts;
}

void asIs(OutputFacts& /*facts*/) {}

// The plan in a line: each stage and its folders, then how hidden names,
// new names and the check before a replacement go.
std::string summary(const Plan& plan)
{
    std::string text;
    for (const Stage& stage : plan.stages) {
        switch (stage.staging) {
        case Staging::besideToName:
            text += "name";
            break;
        case Staging::besideToReplace:
            text += "replace";
            break;
        case Staging::nameless:
            text += "nameless";
            break;
        case Staging::memory:
            text += "memory";
            break;
        case Staging::nowhere:
            text += "nowhere";
            break;
        case Staging::discarded:
            text += "discarded";
            break;
        }
        for (const std::string& place : stage.folders) {
            text += " " + place;
        }
        text += ", ";
    }
    text += plan.hiddenNamesBeside ? "hidden names" : "no hidden names";
    switch (plan.nameSync) {
    case NameSync::folder:
        text += ", folder synced";
        break;
    case NameSync::file:
        text += ", file synced";
        break;
    case NameSync::fileSystem:
        text += ", file system synced";
        break;
    }
    text += plan.openBeforeReplacing ? "" : ", asked not opened";
    text += plan.closeBeforeReplacing ? ", closed before replacing" : "";
    return text;
}

struct PlanCase {
    std::string name;
    OutputFacts facts;
    std::string plan;
};

void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

class Decide : public testing::TestWithParam<PlanCase> {};

TEST_P(Decide, TakesTheStagesTheFactsAllow)
{
    EXPECT_EQ(summary(decide(GetParam().facts)), GetParam().plan);
}

const std::string copied = "nameless /d /var/tmp, memory, ";

INSTANTIATE_TEST_SUITE_P(
    Situations, Decide,
    testing::Values(
        // A new output: its own folder or nowhere, decoded again once open.
        PlanCase{"NewOutputOnExt4", situation(Kind::absent, asIs),
                 "name /d, nowhere, hidden names, folder synced"},
        // A missing or read-only folder is found out by making the file.
        PlanCase{"NewOutputInAMissingFolder",
                 situation(Kind::absent, [](OutputFacts& f) { f.folder = folder("/gone"); }),
                 "name /gone, nowhere, hidden names, folder synced"},
        // A lone file of the user's own takes one rename; every other stays
        // and is copied into.
        PlanCase{"LoneFileOnExt4", situation(Kind::regular, asIs),
                 "replace /d, " + copied + "hidden names, folder synced"},
        PlanCase{"HardLinkedFile",
                 situation(Kind::regular, [](OutputFacts& f) { f.file.lone = false; }),
                 copied + "hidden names, folder synced"},
        PlanCase{"AnotherUsersFile",
                 situation(Kind::regular, [](OutputFacts& f) { f.file.ours = false; }),
                 copied + "hidden names, folder synced"},
        PlanCase{"AppendOnlyOrImmutableFile",
                 situation(Kind::regular, [](OutputFacts& f) { f.file.keepsItsName = true; }),
                 copied + "hidden names, folder synced"},
        // An overlay: opening the old file for writing would copy all of its
        // bytes into the upper layer first, so it is only asked of.
        PlanCase{"OverlayLowerLayer",
                 situation(Kind::regular, [](OutputFacts& f) { f.file.copiedUpByWrites = true; }),
                 "replace /d, " + copied + "hidden names, folder synced, asked not opened"},
        // A name made in an append-only or immutable folder stays for good.
        PlanCase{"AppendOnlyFolder",
                 situation(Kind::regular, [](OutputFacts& f) { f.folder.keepsNames = true; }),
                 copied + "no hidden names, folder synced"},
        PlanCase{"NewOutputInAnAppendOnlyFolder",
                 situation(Kind::absent, [](OutputFacts& f) { f.folder.keepsNames = true; }),
                 "name /d, nowhere, no hidden names, folder synced"},
        // A folder that cannot be opened is synced through the file where
        // the file system journals the name with it, else whole.
        PlanCase{"UnreadableFolderOnExt4",
                 situation(Kind::absent, [](OutputFacts& f) { f.folder.syncable = false; }),
                 "name /d, nowhere, hidden names, file synced"},
        PlanCase{"UnreadableFolderOnFuse",
                 situation(Kind::regular,
                           [](OutputFacts& f) {
                               f.folder.syncable = false;
                               f.folder.namesSyncWithFiles = false;
                           }),
                 "replace /d, " + copied + "hidden names, file system synced"},
        // Room for the new file beside the old one, bookkeeping counted.
        PlanCase{"FullTmpfsHasNoRoomForBoth",
                 situation(Kind::regular,
                           [](OutputFacts& f) {
                               f.folder = folder("/d", true);
                               f.folder.room = roomOf(10 * mebibyte);
                           }),
                 copied + "hidden names, folder synced"},
        PlanCase{"ExfatWithJustTheRoom",
                 situation(Kind::regular,
                           [](OutputFacts& f) {
                               f.folder.room = roomOf(10 * mebibyte + 10 * mebibyte / 64);
                               f.folder.room->keepsHoles = false;
                               f.folder.namesSyncWithFiles = false;
                           }),
                 "replace /d, " + copied + "hidden names, folder synced"},
        PlanCase{"RoomNotKnown",
                 situation(Kind::regular, [](OutputFacts& f) { f.folder.room.reset(); }),
                 copied + "hidden names, folder synced"},
        // Staging in memory would count against a container's limit.
        PlanCase{"OnlyAMemoryBackedTemporaryFolder",
                 situation(Kind::regular,
                           [](OutputFacts& f) {
                               f.file.lone = false;
                               f.temporary = {folder("/tmp", true)};
                           }),
                 "nameless /d, memory, hidden names, folder synced"},
        // A device or a FIFO: never staged in memory-backed folders.
        PlanCase{"DeviceInDevtmpfs",
                 situation(Kind::special, [](OutputFacts& f) { f.folder = folder("/dev", true); }),
                 "nameless /var/tmp, memory, hidden names, folder synced"},
        PlanCase{"FifoOnExt4", situation(Kind::special, asIs),
                 copied + "hidden names, folder synced"},
        PlanCase{"NullDevice", situation(Kind::nullDevice, asIs),
                 "discarded, hidden names, folder synced"},
        // Windows names no file beside the output it could be placed under
        // (a stream of a file). It renames over no open file, and FAT and
        // exFAT take two steps to rename over one.
        PlanCase{"WindowsStreamOfAFile",
                 situation(Kind::absent,
                           [](OutputFacts& f) {
                               f.system = windowsSystem;
                               f.folder = {};
                           }),
                 "nowhere, hidden names, folder synced, closed before replacing"},
        PlanCase{"WindowsLoneFileOnNtfs",
                 situation(Kind::regular, [](OutputFacts& f) { f.system = windowsSystem; }),
                 "replace /d, " + copied + "hidden names, folder synced, closed before replacing"},
        PlanCase{"WindowsLoneFileOnExfat",
                 situation(Kind::regular,
                           [](OutputFacts& f) {
                               f.system = windowsSystem;
                               f.folder.replacesInOneStep = false;
                           }),
                 copied + "hidden names, folder synced, closed before replacing"}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// A file found beside the output under a name made for it is removed only
// when its lock and, where the file system keeps one, its mark prove it a
// staging file that no live run holds.
struct LeftoverCase {
    std::string name;
    std::function<void(::LeftoverFacts&)> change;
    bool abandoned;
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class Leftovers : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftovers, AreThoseOfAnAbandonedStagingFile)
{
    ::LeftoverFacts facts;
    facts.regular = true;
    facts.oneName = true;
    facts.unheld = true;
    facts.lockSeen = true;
    facts.marked = true;
    GetParam().change(facts);
    EXPECT_EQ(isAbandoned(facts), GetParam().abandoned);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Leftovers,
    testing::Values(
        LeftoverCase{"Abandoned", [](::LeftoverFacts& /*facts*/) {}, true},
        LeftoverCase{"HeldByALiveRun", [](::LeftoverFacts& f) { f.unheld = false; }, false},
        // Lock forwarding: every lock looks like the sweep's own.
        LeftoverCase{"LockNotSeenByAnotherOpen", [](::LeftoverFacts& f) { f.lockSeen = false; },
                     false},
        LeftoverCase{"UnmarkedWhereMarksAreKept", [](::LeftoverFacts& f) { f.marked = false; },
                     false},
        LeftoverCase{"UnmarkedWhereNoMarksAreKept",
                     [](::LeftoverFacts& f) {
                         f.marked = false;
                         f.marksKept = false;
                     },
                     true},
        LeftoverCase{"SecondNameOfAFile", [](::LeftoverFacts& f) { f.oneName = false; }, false},
        LeftoverCase{"NotARegularFile", [](::LeftoverFacts& f) { f.regular = false; }, false}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

// The steps from verified bytes to the output path: each row is a stage, what
// the plan says of the output, and what each step meets in turn; the steps
// taken and the end are the row's answer. Every fallback is a row here.
const char* nameOf(Step step)
{
    switch (step) {
    case Step::stageAgain:
        return "stageAgain";
    case Step::nameNew:
        return "nameNew";
    case Step::openToReplace:
        return "openToReplace";
    case Step::askWritable:
        return "askWritable";
    case Step::openToRead:
        return "openToRead";
    case Step::takeAttributes:
        return "takeAttributes";
    case Step::closeOutput:
        return "closeOutput";
    case Step::renameOver:
        return "renameOver";
    case Step::openToWrite:
        return "openToWrite";
    case Step::fillNew:
        return "fillNew";
    case Step::rewrite:
        return "rewrite";
    case Step::openNullDevice:
        return "openNullDevice";
    case Step::done:
        return "done";
    case Step::unopenable:
        return "unopenable";
    case Step::unwritable:
        return "unwritable";
    }
    return "?";
}

enum class System { linux, overlay, windows };

struct PathCase {
    std::string name;
    Staging staging;
    System system;
    std::vector<Outcome> met; // by each step in turn
    std::string steps;
};

void PrintTo(const PathCase& c, std::ostream* out)
{
    *out << c.name;
}

class Steps : public testing::TestWithParam<PathCase> {};

TEST_P(Steps, FollowWhatEachStepMet)
{
    const PathCase& row = GetParam();
    Plan plan;
    plan.openBeforeReplacing = row.system != System::overlay;
    plan.closeBeforeReplacing = row.system == System::windows;
    Progress progress = start(row.staging, plan);
    std::string steps = nameOf(progress.step);
    for (const Outcome outcome : row.met) {
        ASSERT_FALSE(ends(progress.step)) << steps;
        progress = next(progress, outcome);
        steps += std::string(" > ") + nameOf(progress.step);
    }
    EXPECT_TRUE(ends(progress.step)) << steps;
    EXPECT_EQ(steps, row.steps);
}

using enum Outcome;

INSTANTIATE_TEST_SUITE_P(
    Paths, Steps,
    testing::Values(
        PathCase{"NewOutputNamed", Staging::besideToName, System::linux, {ok}, "nameNew > done"},
        // Another run or a user made the name meanwhile: that file is
        // rewritten, never replaced.
        PathCase{"NewNameFoundTaken",
                 Staging::besideToName,
                 System::linux,
                 {taken, ok, ok},
                 "nameNew > openToWrite > rewrite > done"},
        PathCase{"NewNameRefusedThenMadeByTheOpen",
                 Staging::besideToName,
                 System::linux,
                 {refused, created, ok},
                 "nameNew > openToWrite > rewrite > done"},
        PathCase{"NewNameNotSynced",
                 Staging::besideToName,
                 System::linux,
                 {failed},
                 "nameNew > unwritable"},
        PathCase{"Replaced",
                 Staging::besideToReplace,
                 System::linux,
                 {ok, ok, ok},
                 "openToReplace > takeAttributes > renameOver > done"},
        PathCase{"ReplacedOnWindows",
                 Staging::besideToReplace,
                 System::windows,
                 {ok, ok, ok, ok},
                 "openToReplace > takeAttributes > closeOutput > renameOver > done"},
        // Append-only, immutable, read-only: untouched.
        PathCase{"ReplacementRefusedAWrite",
                 Staging::besideToReplace,
                 System::linux,
                 {refused},
                 "openToReplace > unopenable"},
        // A second name or another owner appeared since the plan.
        PathCase{"NoLongerLone",
                 Staging::besideToReplace,
                 System::linux,
                 {ok, refused, ok, ok},
                 "openToReplace > takeAttributes > openToWrite > rewrite > done"},
        PathCase{"RenameRefused",
                 Staging::besideToReplace,
                 System::windows,
                 {ok, ok, ok, refused, ok, ok},
                 "openToReplace > takeAttributes > closeOutput > renameOver > openToWrite > "
                 "rewrite > done"},
        PathCase{"AttributesNotSynced",
                 Staging::besideToReplace,
                 System::linux,
                 {ok, failed},
                 "openToReplace > takeAttributes > unwritable"},
        PathCase{"RewriteFindsNoRoom",
                 Staging::besideToReplace,
                 System::linux,
                 {ok, refused, ok, failed},
                 "openToReplace > takeAttributes > openToWrite > rewrite > unwritable"},
        // A program that runs is replaced, and runs on from the old file.
        PathCase{"RunningProgramReplaced",
                 Staging::besideToReplace,
                 System::linux,
                 {running, ok, ok, ok},
                 "openToReplace > openToRead > takeAttributes > renameOver > done"},
        // With a second name it can be neither replaced nor rewritten.
        PathCase{"RunningProgramWithTwoNames",
                 Staging::besideToReplace,
                 System::linux,
                 {running, ok, refused},
                 "openToReplace > openToRead > takeAttributes > unopenable"},
        PathCase{"RunningProgramRenameRefused",
                 Staging::besideToReplace,
                 System::linux,
                 {running, ok, ok, refused},
                 "openToReplace > openToRead > takeAttributes > renameOver > unopenable"},
        // An overlay's lower layer: asked rather than opened, which would
        // copy every old byte up first.
        PathCase{"OverlayReplaced",
                 Staging::besideToReplace,
                 System::overlay,
                 {ok, ok, ok, ok},
                 "askWritable > openToRead > takeAttributes > renameOver > done"},
        PathCase{"OverlayRefusesWrites",
                 Staging::besideToReplace,
                 System::overlay,
                 {refused},
                 "askWritable > unopenable"},
        PathCase{"OverlayWithTwoNames",
                 Staging::besideToReplace,
                 System::overlay,
                 {ok, ok, refused, ok, ok},
                 "askWritable > openToRead > takeAttributes > openToWrite > rewrite > done"},
        PathCase{
            "CopiedIn", Staging::nameless, System::linux, {ok, ok}, "openToWrite > rewrite > done"},
        PathCase{"CopiedInUnopenable",
                 Staging::nameless,
                 System::linux,
                 {refused},
                 "openToWrite > unopenable"},
        PathCase{"FromMemoryIntoAFileGoneMeanwhile",
                 Staging::memory,
                 System::linux,
                 {created, ok},
                 "openToWrite > rewrite > done"},
        // A new output whose folder took no staging file.
        PathCase{"NowhereFolderTakesAFileNow",
                 Staging::nowhere,
                 System::linux,
                 {ok, ok},
                 "stageAgain > nameNew > done"},
        PathCase{"NowhereDecodedAgainIntoTheOutput",
                 Staging::nowhere,
                 System::linux,
                 {refused, created, ok},
                 "stageAgain > openToWrite > fillNew > done"},
        PathCase{"NowhereStillUnopenable",
                 Staging::nowhere,
                 System::linux,
                 {refused, refused},
                 "stageAgain > openToWrite > unopenable"},
        PathCase{"NowhereFileAppearedMeanwhile",
                 Staging::nowhere,
                 System::linux,
                 {refused, ok, ok},
                 "stageAgain > openToWrite > rewrite > done"},
        // Staged the second time: a file the open then makes is filled from
        // the staging file, as any stage's is.
        PathCase{"NowhereStagedThenNameTakenAndGone",
                 Staging::nowhere,
                 System::linux,
                 {ok, taken, created, ok},
                 "stageAgain > nameNew > openToWrite > rewrite > done"},
        PathCase{"NowhereDecodedAgainBadly",
                 Staging::nowhere,
                 System::linux,
                 {failed},
                 "stageAgain > unwritable"},
        PathCase{"NullDevice", Staging::discarded, System::linux, {ok}, "openNullDevice > done"},
        PathCase{"NullDeviceUnopenable",
                 Staging::discarded,
                 System::linux,
                 {refused},
                 "openNullDevice > unopenable"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

} // namespace
