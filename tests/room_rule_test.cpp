// The rule that decides whether an existing output may be truncated for a
// rewrite, on the facts each kind of file system gives, and the hidden names
// a staging file tries. Pure functions: these run as any user on any
// machine; the mounted file systems of staging_test.cpp show that the facts
// are gathered right.

#include "Plan.h"
#include "Staging.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

constexpr std::uint64_t kibibyte = 1U << 10U;
constexpr std::uint64_t mebibyte = 1U << 20U;

// A file system as Linux reports it: 4 KiB blocks and a share of
// bookkeeping for extent trees.
platform::Room linuxRoom(std::uint64_t available, bool keepsHoles)
{
    platform::Room room;
    room.available = available;
    room.free = available;
    room.cluster = 4 * kibibyte;
    room.keepsHoles = keepsHoles;
    room.bookkeepingPer = 64;
    return room;
}

// A volume as Windows reports it: every byte counted, in clusters.
platform::Room windowsRoom(std::uint64_t available, std::uint64_t cluster)
{
    platform::Room room;
    room.available = available;
    room.free = available;
    room.cluster = cluster;
    return room;
}

RewriteFacts facts(std::uint64_t size, std::uint64_t data, const platform::Room& room,
                   std::uint64_t freed, bool stagingGivesBack)
{
    RewriteFacts made;
    made.size = size;
    made.sizeLimit = std::numeric_limits<std::uint64_t>::max();
    made.data = data;
    made.room = room;
    made.freed = freed;
    made.stagingGivesBack = stagingGivesBack;
    return made;
}

platform::Room withReserve(platform::Room room, std::uint64_t free, bool mayUse)
{
    room.free = free;
    room.mayUseReserve = mayUse;
    return room;
}

struct RoomCase {
    std::string name;
    RewriteFacts facts;
    bool fits;
};

void PrintTo(const RoomCase& c, std::ostream* out)
{
    *out << c.name;
}

class RoomRule : public testing::TestWithParam<RoomCase> {};

TEST_P(RoomRule, DecidesAsTheFileSystemNeeds)
{
    EXPECT_EQ(hasRoomForRewrite(GetParam().facts), GetParam().fits);
}

constexpr std::uint64_t newSize = 10 * mebibyte;
// What a 10 MiB output takes in bookkeeping where it is counted.
constexpr std::uint64_t bookkeeping = newSize / 64;

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RoomRule,
    testing::Values(
        // ext4 or tmpfs, staging elsewhere: the old output's 8 MiB come back.
        RoomCase{"Ext4OrTmpfsOldBytesMakeRoom",
                 facts(newSize, newSize, linuxRoom(3 * mebibyte, true), 8 * mebibyte, false), true},
        RoomCase{"Ext4TooFullEvenWithTheOldBytes",
                 facts(newSize, newSize, linuxRoom(mebibyte, true), 8 * mebibyte, false), false},
        // The bookkeeping counts: the new bytes alone would just fit.
        RoomCase{"Ext4BookkeepingTipsTheBalance",
                 facts(newSize, newSize, linuxRoom(newSize, true), 0, false), false},
        RoomCase{"Ext4WithRoomForTheBookkeeping",
                 facts(newSize, newSize, linuxRoom(newSize + bookkeeping, true), 0, false), true},
        // Beside the output, a staging file that gives back each stretch
        // needs room for one stretch at a time; one that does not, for all.
        RoomCase{"Ext4StagingBesideGivesBack",
                 facts(newSize, newSize, linuxRoom(mebibyte + bookkeeping, true), 0, true), true},
        RoomCase{"Ext4StagingBesideKeepsItsRoom",
                 facts(newSize, newSize, linuxRoom(mebibyte + bookkeeping, true), 0, false), false},
        // Zeros never written take no room where holes are kept.
        RoomCase{"Ext4HolesTakeNoRoom",
                 facts(100 * mebibyte, mebibyte, linuxRoom(2 * mebibyte, true), 0, false), true},
        // A file system that keeps no holes (exFAT, FAT32 on Linux, most
        // FUSE ones) writes the zeros too.
        RoomCase{"ExfatWritesTheZeros",
                 facts(100 * mebibyte, mebibyte, linuxRoom(2 * mebibyte, false), 0, false), false},
        // FUSE lists no extents: nothing is counted as freed, so a rewrite
        // that would fit once the old bytes go is refused.
        RoomCase{"FuseCountsNothingFreed",
                 facts(newSize, newSize, linuxRoom(3 * mebibyte, false), 0, false), false},
        // xfs with a reflink copy, btrfs under a snapshot: shared extents
        // stay in use after the truncation, so only the unshared ones count.
        RoomCase{"XfsReflinkedOutputFreesNothing",
                 facts(newSize, newSize, linuxRoom(3 * mebibyte, true), 0, false), false},
        RoomCase{"BtrfsSnapshotFreesOnlyUnsharedExtents",
                 facts(newSize, newSize, linuxRoom(3 * mebibyte, true), 6 * mebibyte, false),
                 false},
        RoomCase{"BtrfsUnsharedOutputFreesAll",
                 facts(newSize, newSize, linuxRoom(3 * mebibyte, true), 8 * mebibyte, false), true},
        // The blocks kept for the superuser count only for a process that may
        // take them.
        RoomCase{"Ext4ReserveForWhoMayUseIt",
                 facts(newSize, newSize,
                       withReserve(linuxRoom(mebibyte, true), 12 * mebibyte, true), 0, false),
                 true},
        RoomCase{"Ext4ReserveNotForOthers",
                 facts(newSize, newSize,
                       withReserve(linuxRoom(mebibyte, true), 12 * mebibyte, false), 0, false),
                 false},
        // FAT32 hands out 32 KiB clusters: one byte past 10 MiB takes a whole
        // one more.
        RoomCase{"Fat32RoundsUpToAWholeCluster",
                 facts(newSize + 1, newSize + 1, windowsRoom(newSize, 32 * kibibyte), 0, false),
                 false},
        RoomCase{"Fat32WithThatCluster",
                 facts(newSize + 1, newSize + 1,
                       windowsRoom(newSize + 32 * kibibyte, 32 * kibibyte), 0, false),
                 true},
        // NTFS: the old output's clusters all come back, and no more than the
        // new bytes is needed.
        RoomCase{
            "NtfsExactlyEnough",
            facts(newSize, newSize, windowsRoom(2 * mebibyte, 4 * kibibyte), 8 * mebibyte, false),
            true},
        RoomCase{"NtfsOneClusterShort",
                 facts(newSize, newSize, windowsRoom(2 * mebibyte - 4 * kibibyte, 4 * kibibyte),
                       8 * mebibyte, false),
                 false},
        // An SMB share that tells no cluster size is taken to hand out
        // 1 MiB at a time.
        RoomCase{"SmbShareWithAnUnknownCluster",
                 facts(1, 1, windowsRoom(512 * kibibyte, mebibyte), 0, false), false},
        // A limit on the size of files (ulimit -f) would cut the copy short.
        RoomCase{"FileSizeLimitBelowTheNewSize",
                 [] {
                     auto limited = facts(newSize, newSize, linuxRoom(newSize * 4, true), 0, false);
                     limited.sizeLimit = newSize - 1;
                     return limited;
                 }(),
                 false},
        // An empty output needs nothing; an absurd one never fits.
        RoomCase{"EmptyOutputOnAFullDisk", facts(0, 0, linuxRoom(0, true), 0, false), true},
        RoomCase{"LargestSizeNeverOverflows",
                 facts(std::numeric_limits<std::uint64_t>::max(),
                       std::numeric_limits<std::uint64_t>::max(),
                       linuxRoom(std::numeric_limits<std::uint64_t>::max() - 1, false), 0, false),
                 false}),
    [](const testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

struct StemCase {
    std::string name;
    std::string outputName;
    platform::NameLimit limit;
    std::string stem;
};

void PrintTo(const StemCase& c, std::ostream* out)
{
    *out << c.name;
}

class HiddenStems : public testing::TestWithParam<StemCase> {};

// The stem and six random letters fill at most the folder's longest name;
// the short stem is the fallback.
TEST_P(HiddenStems, CutTheNameAtAWholeCharacter)
{
    const auto stems = hiddenStems(GetParam().outputName, GetParam().limit);
    EXPECT_EQ(stems[0], GetParam().stem);
    EXPECT_EQ(stems[1], ".orepack-");
}

constexpr platform::NameLimit bytes{255, false};
constexpr platform::NameLimit utf16{255, true};
// Room for the output's name: 255 less ".", ".orepack-" and six letters.
constexpr std::size_t room = 239;

std::string repeated(const std::string& character, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += character;
    }
    return text;
}

// The stem for an output name kept whole. Built by appending: GCC 12 warns
// wrongly of overlapping copies in a chain of string additions.
std::string stemOf(const std::string& name)
{
    std::string stem = ".";
    stem += name;
    stem += ".orepack-";
    return stem;
}

const std::string threeBytes = "\xE6\x97\xA5";    // 日
const std::string fourBytes = "\xF0\x9F\x98\x80"; // an emoji, two UTF-16 units

INSTANTIATE_TEST_SUITE_P(
    Names, HiddenStems,
    testing::Values(StemCase{"Short", "out.txt", bytes, ".out.txt.orepack-"},
                    StemCase{"LongAsciiInBytes", repeated("a", 300), bytes,
                             stemOf(repeated("a", room))},
                    // 79 whole characters are 237 bytes; the 80th would split.
                    StemCase{"ThreeByteCharactersInBytes", repeated(threeBytes, 100), bytes,
                             stemOf(repeated(threeBytes, room / 3))},
                    // In UTF-16 each is one unit.
                    StemCase{"ThreeByteCharactersInUtf16", repeated(threeBytes, 300), utf16,
                             stemOf(repeated(threeBytes, room))},
                    StemCase{"FourByteCharactersInBytes", repeated(fourBytes, 100), bytes,
                             stemOf(repeated(fourBytes, room / 4))},
                    StemCase{"FourByteCharactersInUtf16", repeated(fourBytes, 200), utf16,
                             stemOf(repeated(fourBytes, room / 2))}),
    [](const testing::TestParamInfo<StemCase>& info) { return info.param.name; });

} // namespace
