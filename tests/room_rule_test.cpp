// The rule that decides whether an existing output may be truncated for a
// rewrite, on the facts each kind of file system gives, and the hidden names
// a staging file tries. Pure functions: these run as any user on any
// machine; the mounted file systems of staging_test.cpp show that the facts
// are gathered right.

#include "Plan.h"
#include "Staging.h"

#include <algorithm>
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
                   std::uint64_t freed, bool stagingPunchesHoles)
{
    RewriteFacts made;
    made.size = size;
    made.sizeLimit = std::numeric_limits<std::uint64_t>::max();
    made.data = data;
    made.room = room;
    made.freed = freed;
    made.stagingPunchesHoles = stagingPunchesHoles;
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
        // Beside the output, a staging file that punches a hole for each chunk
        // needs room for one chunk at a time; one that does not, for all.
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
    std::string kept; // what of the name the stem keeps
};

void PrintTo(const StemCase& c, std::ostream* out)
{
    *out << c.name;
}

bool isTag(const std::string& text)
{
    return text.size() == 8 && std::ranges::all_of(text, [](char digit) {
               return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
           });
}

class HiddenStems : public testing::TestWithParam<StemCase> {};

// The stem and six random letters fill at most the folder's longest name. A
// name kept whole makes its own stem; a cut one is cut at a whole character
// and tagged with eight hex digits of the whole name, the tag the fallback
// stem carries alone.
TEST_P(HiddenStems, CutTheNameAtAWholeCharacter)
{
    const StemCase& c = GetParam();
    const auto stems = hiddenStems(c.outputName, c.limit);
    const std::string suffix = ".orepack-";
    ASSERT_TRUE(stems[1].starts_with(suffix) && stems[1].ends_with("-")) << stems[1];
    const std::string tag = stems[1].substr(suffix.size(), stems[1].size() - suffix.size() - 1);
    EXPECT_TRUE(isTag(tag)) << stems[1];
    std::string expected = ".";
    expected += c.kept;
    if (c.kept != c.outputName) {
        expected += "~";
        expected += tag;
    }
    expected += suffix;
    EXPECT_EQ(stems[0], expected);
}

constexpr platform::NameLimit bytes{255, false};
constexpr platform::NameLimit utf16{255, true};
// Room for a cut name: 255 less ".", "~", the tag, ".orepack-" and six
// letters.
constexpr std::size_t room = 230;

std::string repeated(const std::string& character, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += character;
    }
    return text;
}

const std::string threeBytes = "\xE6\x97\xA5";    // 日
const std::string fourBytes = "\xF0\x9F\x98\x80"; // an emoji, two UTF-16 units

INSTANTIATE_TEST_SUITE_P(
    Names, HiddenStems,
    testing::Values(StemCase{"Short", "out.txt", bytes, "out.txt"},
                    // 239 bytes fit whole beside ".", ".orepack-" and the letters.
                    StemCase{"LongestKeptWhole", repeated("a", 239), bytes, repeated("a", 239)},
                    StemCase{"LongAsciiInBytes", repeated("a", 300), bytes, repeated("a", room)},
                    // 76 whole characters are 228 bytes; the 77th would split.
                    StemCase{"ThreeByteCharactersInBytes", repeated(threeBytes, 100), bytes,
                             repeated(threeBytes, room / 3)},
                    // In UTF-16 each is one unit.
                    StemCase{"ThreeByteCharactersInUtf16", repeated(threeBytes, 300), utf16,
                             repeated(threeBytes, room)},
                    StemCase{"FourByteCharactersInBytes", repeated(fourBytes, 100), bytes,
                             repeated(fourBytes, room / 4)},
                    StemCase{"FourByteCharactersInUtf16", repeated(fourBytes, 200), utf16,
                             repeated(fourBytes, room / 2)}),
    [](const testing::TestParamInfo<StemCase>& info) { return info.param.name; });

// Names that share what a stem keeps of them still get stems of their own,
// the fallback's too; the same name gets the same stems in every run.
TEST(HiddenStems, AreEachOutputsOwn)
{
    const std::string shared = repeated("a", 300);
    const auto one = hiddenStems(shared + "1", bytes);
    const auto two = hiddenStems(shared + "2", bytes);
    EXPECT_NE(one[0], two[0]);
    EXPECT_NE(one[1], two[1]);
    EXPECT_NE(hiddenStems("out", bytes)[1], hiddenStems("out2", bytes)[1]);
    EXPECT_EQ(hiddenStems(shared + "1", bytes), one);
}

struct StagingNameCase {
    std::string name;
    std::string found; // the name found beside the output
    std::string outputName;
    bool isStaging;
};

void PrintTo(const StagingNameCase& c, std::ostream* out)
{
    *out << c.name;
}

class StagingName : public testing::TestWithParam<StagingNameCase> {};

TEST_P(StagingName, IsOneMadeForThisOutput)
{
    const StagingNameCase& c = GetParam();
    const auto stems = hiddenStems(c.outputName, bytes);
    EXPECT_EQ(isStagingName(c.found, c.outputName, stems), c.isStaging);
}

std::string tagged(const std::string& outputName, const std::string& letters)
{
    return hiddenStems(outputName, bytes)[1] + letters;
}

INSTANTIATE_TEST_SUITE_P(
    Names, StagingName,
    testing::Values(StagingNameCase{"OwnStem", ".out.orepack-Ab3dE9", "out", true},
                    StagingNameCase{"OwnTaggedStem", tagged("out", "Zz9zz0"), "out", true},
                    StagingNameCase{"AnotherOutputsStem", ".other.orepack-Ab3dE9", "out", false},
                    StagingNameCase{"AnotherOutputsTaggedStem", tagged("other", "Zz9zz0"), "out",
                                    false},
                    // A name of the user's that only looks like one.
                    StagingNameCase{"BareStem", ".orepack-config", "out", false},
                    StagingNameCase{"FiveLetters", ".out.orepack-Ab3dE", "out", false},
                    StagingNameCase{"SevenLetters", ".out.orepack-Ab3dE9x", "out", false},
                    StagingNameCase{"NotALetterOrDigit", ".out.orepack-Ab3d.9", "out", false},
                    // The output itself, whatever it is named.
                    StagingNameCase{"TheOutputItself", ".orepack-abc123", ".orepack-abc123", false},
                    StagingNameCase{"AnOutputNamedAsItsOwnTagged", tagged("out", "Ab3dE9"),
                                    tagged("out", "Ab3dE9"), false}),
    [](const testing::TestParamInfo<StagingNameCase>& info) { return info.param.name; });

} // namespace
