// Where the new bytes wait and how they reach the output path, decided on
// the facts each situation gives. A pure function: these run as any user on
// every build; the mounted file systems of output_test.cpp and
// staging_test.cpp show that the facts are gathered right.

#include "Plan.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using Kind = platform::OutputTarget::Kind;

constexpr std::uint64_t mebibyte = 1U << 20U;
constexpr platform::Capabilities linuxSystem{.unnamedFiles = true,
                                             .replacesLoneFiles = true,
                                             .replacesOpenFiles = true,
                                             .countsOnGivenBackRoom = true};
constexpr platform::Capabilities windowsSystem{.replacesLoneFiles = true};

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
        switch (stage.wait) {
        case Wait::besideToName:
            text += "name";
            break;
        case Wait::besideToReplace:
            text += "replace";
            break;
        case Wait::nameless:
            text += "nameless";
            break;
        case Wait::memory:
            text += "memory";
            break;
        case Wait::nowhere:
            text += "nowhere";
            break;
        case Wait::discarded:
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

TEST_P(Decide, TakesTheWayTheFactsAllow)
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
    std::function<void(platform::LeftoverFacts&)> change;
    bool abandoned;
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class LeftoverFacts : public testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverFacts, AreThoseOfAnAbandonedStagingFile)
{
    platform::LeftoverFacts facts;
    facts.regular = true;
    facts.oneName = true;
    facts.unheld = true;
    facts.lockSeen = true;
    facts.marked = true;
    GetParam().change(facts);
    EXPECT_EQ(isAbandoned(facts), GetParam().abandoned);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeftoverFacts,
    testing::Values(LeftoverCase{"Abandoned", [](platform::LeftoverFacts& /*facts*/) {}, true},
                    LeftoverCase{"HeldByALiveRun",
                                 [](platform::LeftoverFacts& f) { f.unheld = false; }, false},
                    // Lock forwarding: every lock looks like the sweep's own.
                    LeftoverCase{"LockNotSeenByAnotherOpen",
                                 [](platform::LeftoverFacts& f) { f.lockSeen = false; }, false},
                    LeftoverCase{"UnmarkedWhereMarksAreKept",
                                 [](platform::LeftoverFacts& f) { f.marked = false; }, false},
                    LeftoverCase{"UnmarkedWhereNoMarksAreKept",
                                 [](platform::LeftoverFacts& f) {
                                     f.marked = false;
                                     f.marksKept = false;
                                 },
                                 true},
                    LeftoverCase{"SecondNameOfAFile",
                                 [](platform::LeftoverFacts& f) { f.oneName = false; }, false},
                    LeftoverCase{"NotARegularFile",
                                 [](platform::LeftoverFacts& f) { f.regular = false; }, false}),
    [](const testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

} // namespace
