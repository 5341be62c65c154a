// The output's whole life in process, over the disk in memory of
// memory_files.h: each stage, each fallback, and a power cut after each call.
// These run as any user on every build, Windows' and the cross builds'
// included; output_test.cpp and staging_test.cpp show on real file systems
// that the system's own primitives behave as this disk does.

#include "Output.h"
#include "memory_files.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using memory::Bytes;

// Bytes that differ between runs, with a block of zeros in the middle, which
// a staging file leaves out.
Bytes bytesOf(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
    }
    constexpr std::size_t zerosFrom = 2U << 16U;
    constexpr std::size_t zeros = 1U << 16U;
    if (size > zerosFrom + zeros) {
        std::fill_n(bytes.begin() + zerosFrom, zeros, 0);
    }
    return bytes;
}

const Bytes oldBytes = bytesOf(100000, 3);
const Bytes newBytes = bytesOf(300000, 5);

// A run that puts `bytes`, verified, at `path`, as main() does.
Output::Result unpack(const std::string& path, const Bytes& bytes)
{
    Output output(path.c_str(), bytes.size());
    if (!output.ready()) {
        return {Output::Published::unwritable};
    }
    if (std::uint8_t* memory = output.memory()) {
        std::ranges::copy(bytes, memory);
    } else {
        output.keep(0, bytes);
    }
    const auto again = [&bytes](const Output::Keeper& keep) {
        keep(0, bytes);
        return true;
    };
    return output.publish(again);
}

// A file system of the disk's that has no unnamed files (exFAT, FUSE, any
// on Windows): the staging file has a hidden name.
void hiddenNamesOnly()
{
    memory::disk().unnamedFiles = false;
}

struct Situation {
    std::string name;
    std::function<void()> prepare; // what is on the disk before the run
    std::optional<Bytes> before;   // at /d/out
};

void PrintTo(const Situation& situation, std::ostream* out)
{
    *out << situation.name;
}

std::vector<Situation> situations()
{
    return {
        {"NewOutput", [] {}, std::nullopt},
        {"NewOutputWithAHiddenName", hiddenNamesOnly, std::nullopt},
        {"LoneOutputReplaced", [] { memory::put("/d/out", oldBytes); }, oldBytes},
        {"LoneOutputReplacedFromAHiddenName",
         [] {
             hiddenNamesOnly();
             memory::put("/d/out", oldBytes);
         },
         oldBytes},
    };
}

class PowerCut : public testing::TestWithParam<Situation> {
protected:
    void SetUp() override
    {
        memory::reset();
        GetParam().prepare();
    }
};

// Where a run stops at any call, what the disk holds at the output path is
// the old file or the new one, whole, and nothing else in the folder but
// the output, a staging file with a hidden name at most.
TEST_P(PowerCut, AtEachCallTheOutputIsOldOrWhole)
{
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    const std::size_t calls = memory::disk().calls.size();
    ASSERT_EQ(memory::afterPowerCut("/d/out"), newBytes) << "a whole run leaves it synced";
    ASSERT_EQ(memory::durableNamesIn("/d"), std::vector<std::string>{"out"});
    for (std::size_t cut = 1; cut <= calls; ++cut) {
        SetUp();
        memory::disk().stopAt = cut;
        static_cast<void>(unpack("/d/out", newBytes));
        const std::string where =
            "cut at call " + std::to_string(cut) + " (" + memory::disk().calls.at(cut - 1) + ")";
        const auto left = memory::afterPowerCut("/d/out");
        EXPECT_TRUE(left == GetParam().before || left == newBytes) << where;
        for (const std::string& name : memory::durableNamesIn("/d")) {
            EXPECT_TRUE(name == "out" || name.starts_with(".out.orepack-"))
                << where << ": " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, PowerCut, testing::ValuesIn(situations()),
                         [](const auto& info) { return info.param.name; });

std::vector<std::string> sortedNamesIn(const std::string& folder)
{
    std::vector<std::string> names = memory::namesIn(folder);
    std::ranges::sort(names);
    return names;
}

bool isStagingName(const std::string& name)
{
    return name.starts_with(".out.orepack-");
}

// A run killed at any call (SIGKILL: nothing of it runs after) leaves the
// output old or whole and at most its staging file beside it; the next run
// over the same output ends done and leaves nothing but the output.
class Killed : public PowerCut {};

TEST_P(Killed, AtEachCallTheNextRunEndsWithTheOutputAlone)
{
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    const std::size_t calls = memory::disk().calls.size();
    for (std::size_t kill = 1; kill <= calls; ++kill) {
        SetUp();
        memory::disk().stopAt = kill;
        static_cast<void>(unpack("/d/out", newBytes));
        const std::string where = "killed at call " + std::to_string(kill) + " (" +
                                  memory::disk().calls.at(kill - 1) + ")";
        memory::endRun();
        const auto left = memory::current("/d/out");
        EXPECT_TRUE(left == GetParam().before || left == newBytes) << where;
        for (const std::string& name : memory::namesIn("/d")) {
            EXPECT_TRUE(name == "out" || isStagingName(name)) << where << ": " << name;
        }
        EXPECT_EQ(unpack("/d/out", newBytes).status, Output::Published::done) << where;
        EXPECT_EQ(memory::current("/d/out"), newBytes) << where;
        EXPECT_EQ(memory::namesIn("/d"), std::vector<std::string>{"out"}) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, Killed, testing::ValuesIn(situations()),
                         [](const auto& info) { return info.param.name; });

// A signal that ends the run, arriving before any one of its calls, leaves
// no staging file, and the output old or whole: a rewrite in place under
// way finishes first.
class Signal : public testing::TestWithParam<Situation> {};

TEST_P(Signal, AtEachCallLeavesTheOutputOldOrWholeAndNothingBesideIt)
{
    memory::reset();
    GetParam().prepare();
    std::vector<std::string> expected = sortedNamesIn("/d");
    if (!std::ranges::binary_search(expected, "out")) {
        expected.emplace_back("out");
        std::ranges::sort(expected);
    }
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    const std::size_t calls = memory::disk().calls.size();
    for (std::size_t at = 1; at <= calls; ++at) {
        memory::reset();
        GetParam().prepare();
        const std::vector<std::string> before = sortedNamesIn("/d");
        memory::disk().signalAt = at;
        static_cast<void>(unpack("/d/out", newBytes));
        const std::string where =
            "signal at call " + std::to_string(at) + " (" + memory::disk().calls.at(at - 1) + ")";
        memory::endRun();
        const auto left = memory::current("/d/out");
        EXPECT_TRUE(left == GetParam().before || left == newBytes) << where;
        const std::vector<std::string> names = sortedNamesIn("/d");
        EXPECT_TRUE(names == before || names == expected) << where;
    }
}

// What the disk meets on the way, and where each fallback leads: the bytes
// at the output path, and whether it is the file that was there (rewritten
// in place) or another (replaced, or made).
enum class File { same, another };

struct Fallback {
    std::string name;
    std::function<void()> prepare;
    Output::Published status;
    std::optional<Bytes> out;
    File file;
};

void PrintTo(const Fallback& fallback, std::ostream* out)
{
    *out << fallback.name;
}

// Another name, /d/link, of the output, made at the call `call`, or not
// made and the call failed with `error`.
void meanwhile(const std::string& call, int error = 0)
{
    memory::disk().before[call] = [error] {
        memory::disk().names["/d/link"] = memory::disk().names.at("/d/out");
        errno = error;
        return error == 0;
    };
}

// The output is a program that runs: an open for writing fails as Linux's
// does.
void running()
{
    memory::disk().before["openForWriting"] = [] {
        errno = ETXTBSY;
        return false;
    };
}

std::vector<Fallback> fallbacks()
{
    const auto existing = [] { memory::put("/d/out", oldBytes); };
    std::vector<Fallback> rows{
        {"NewOutputNamed", [] {}, Output::Published::done, newBytes, File::another},
        {"NameTakenMeanwhileIsRewrittenInPlace",
         [] {
             hiddenNamesOnly();
             memory::disk().before["renameFile"] = [] {
                 memory::put("/d/out", oldBytes);
                 memory::disk().names["/d/link"] = memory::disk().names.at("/d/out");
                 return true;
             };
         },
         Output::Published::done, newBytes, File::same},
        {"LoneOutputReplaced", existing, Output::Published::done, newBytes, File::another},
        {"SecondNameMeanwhileIsRewrittenInPlace",
         [existing] {
             existing();
             // The plan asks first, the replacement again.
             memory::disk().before["factsOfFile"] = [] {
                 meanwhile("factsOfFile");
                 return true;
             };
         },
         Output::Published::done, newBytes, File::same},
        {"RefusedRenameIsRewrittenInPlace",
         [existing] {
             existing();
             meanwhile("renameFile", EXDEV);
         },
         Output::Published::done, newBytes, File::same},
        {"RunningProgramWithASecondNameIsLeftAlone",
         [existing] {
             existing();
             memory::disk().names["/d/link"] = memory::disk().names.at("/d/out");
             running();
         },
         Output::Published::unopenable, oldBytes, File::same},
        {"FailedSyncKeepsTheOldOutput",
         [existing] {
             existing();
             memory::disk().before["syncData"] = [] { return false; };
         },
         Output::Published::unwritable, oldBytes, File::same},
        {"FailedSyncOfANewOutputLeavesNone",
         [] { memory::disk().before["syncData"] = [] { return false; }; },
         Output::Published::unwritable, std::nullopt, File::another},
        // The folder appears after the plan found none: the payload is
        // decoded again straight into the output the open makes.
        {"FolderMadeMeanwhileGetsTheOutputDecodedAgain",
         [] {
             std::erase(memory::disk().folders, "/d");
             memory::disk().before["openForWriting"] = [] {
                 memory::disk().folders.emplace_back("/d");
                 return true;
             };
         },
         Output::Published::done, newBytes, File::another},
        {"FolderNeverMadeLeavesTheOutputUnopenable",
         [] { std::erase(memory::disk().folders, "/d"); }, Output::Published::unopenable,
         std::nullopt, File::another},
    };
    // A program that runs cannot be opened for writing, but its name can go
    // to another file; not while it has a second name (above). Only Linux
    // tells a running program apart.
    if constexpr (platform::capabilities.replacesOpenFiles) {
        rows.push_back({"RunningProgramIsReplaced",
                        [existing] {
                            existing();
                            running();
                        },
                        Output::Published::done, newBytes, File::another});
    }
    return rows;
}

class Fallbacks : public testing::TestWithParam<Fallback> {};

TEST_P(Fallbacks, EndAsTheStepsSay)
{
    memory::reset();
    GetParam().prepare();
    const auto before = memory::disk().names.find("/d/out");
    const auto old = before == memory::disk().names.end() ? nullptr : before->second;
    EXPECT_EQ(unpack("/d/out", newBytes).status, GetParam().status);
    EXPECT_EQ(memory::current("/d/out"), GetParam().out);
    if (GetParam().out) {
        const auto now = memory::disk().names.at("/d/out");
        const auto link = memory::disk().names.find("/d/link");
        const bool same =
            old != nullptr ? now == old : link != memory::disk().names.end() && link->second == now;
        EXPECT_EQ(same, GetParam().file == File::same);
    }
    for (const std::string& name : memory::namesIn("/d")) {
        EXPECT_TRUE(name == "out" || name == "link") << "left behind: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, Fallbacks, testing::ValuesIn(fallbacks()),
                         [](const auto& info) { return info.param.name; });

// A new output the open made, filled as the payload is decoded again, goes
// should a signal end the run meanwhile, and only then.
TEST(DecodedAgain, OutputTheOpenMadeIsRemovedBySignalWhileFilled)
{
    memory::reset();
    std::erase(memory::disk().folders, "/d");
    memory::disk().before["openForWriting"] = [] {
        memory::disk().folders.emplace_back("/d");
        return true;
    };
    bool whileFilled = false;
    memory::disk().before["writeOn"] = [&whileFilled] {
        whileFilled = memory::disk().removedOnSignal.contains("/d/out");
        return true;
    };
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    EXPECT_TRUE(whileFilled);
    EXPECT_TRUE(memory::disk().removedOnSignal.empty());
}

// A staging file that a run left behind goes with the next run beside the
// same output; a live run's, a user's file of a like name and another
// output's stay.
TEST(Sweep, RemovesOnlyAbandonedStagingFilesOfThisOutput)
{
    memory::reset();
    hiddenNamesOnly();
    const auto leftover = [](const std::string& name, bool marked, bool held) {
        memory::put("/d/" + name, oldBytes);
        memory::disk().names.at("/d/" + name)->marked = marked;
        memory::disk().names.at("/d/" + name)->lockedBy = held ? 1 : -1;
    };
    leftover(".out.orepack-Ab3dE9", true, false);
    leftover(".out.orepack-Live00", true, true);
    leftover(".orepack-config", true, false);
    leftover(".other.orepack-Ab3dE9", true, false);
    leftover(".out.orepack-Users0", false, false);
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    std::vector<std::string> names = memory::namesIn("/d");
    std::ranges::sort(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{".orepack-config", ".other.orepack-Ab3dE9",
                                        ".out.orepack-Live00", ".out.orepack-Users0", "out"}));
}

// Where a lock held through one open is not seen by another, a lock proves
// nothing: every file is kept, the abandoned one too.
TEST(Sweep, KeepsEverythingWhereLocksAreNotSeen)
{
    memory::reset();
    hiddenNamesOnly();
    memory::disk().locksSeen = false;
    memory::put("/d/.out.orepack-Ab3dE9", oldBytes);
    memory::disk().names.at("/d/.out.orepack-Ab3dE9")->marked = true;
    ASSERT_EQ(unpack("/d/out", newBytes).status, Output::Published::done);
    std::vector<std::string> names = memory::namesIn("/d");
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".out.orepack-Ab3dE9", "out"}));
}

// Two runs onto one output, taking turns call by call once the first has
// made `first` calls, for each `first` up to the calls of a whole run: each
// ends 0, and the output holds one run's bytes whole, with nothing beside
// it.
class TwoRuns : public testing::TestWithParam<Situation> {};

TEST_P(TwoRuns, EachEndsDoneAndTheOutputHoldsOneRunsBytes)
{
    const Bytes one = bytesOf(200000, 11);
    const Bytes other = bytesOf(250000, 13);
    memory::reset();
    GetParam().prepare();
    ASSERT_EQ(unpack("/d/out", one).status, Output::Published::done);
    const std::size_t calls = memory::disk().calls.size();
    for (std::size_t first = 0; first <= calls; ++first) {
        memory::reset();
        GetParam().prepare();
        memory::startTurns(first);
        std::array<Output::Published, 2> ended{};
        std::array<std::thread, 2> runs;
        for (const int run : {0, 1}) {
            runs.at(run) = std::thread([&ended, &one, &other, run] {
                memory::takeTurns(run);
                ended.at(run) = unpack("/d/out", run == 0 ? one : other).status;
                memory::endTurns();
            });
        }
        for (std::thread& run : runs) {
            run.join();
        }
        const std::string where = "turns after " + std::to_string(first) + " calls";
        EXPECT_EQ(ended.at(0), Output::Published::done) << where;
        EXPECT_EQ(ended.at(1), Output::Published::done) << where;
        const auto now = memory::current("/d/out");
        EXPECT_TRUE(now == one || now == other) << where;
        for (const std::string& name : memory::namesIn("/d")) {
            EXPECT_TRUE(name == "out" || name == "link") << where << ": " << name;
        }
    }
}

// A hard-linked output is rewritten in place by both runs, one after the
// other.
std::vector<Situation> twoRunSituations()
{
    std::vector<Situation> all = situations();
    all.push_back({"HardLinkedOutputRewritten",
                   [] {
                       memory::put("/d/out", oldBytes);
                       memory::disk().names["/d/link"] = memory::disk().names.at("/d/out");
                   },
                   oldBytes});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Stages, TwoRuns, testing::ValuesIn(twoRunSituations()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Stages, Signal, testing::ValuesIn(twoRunSituations()),
                         [](const auto& info) { return info.param.name; });

} // namespace
