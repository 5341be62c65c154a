// The calls that make and name a staging file behave alike on the system's
// own file system and on the one in memory that the output's tests run over:
// each test here runs in both binaries, against a scratch folder and "/d".

#include "contract_folder.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using platform::Lifetime;
using platform::Named;

const std::string hiddenName = ".out.orepack-Ab3dE9";

std::vector<std::string> namesIn(const ContractFolder& folder)
{
    auto names = platform::filesIn(folder.path());
    std::ranges::sort(names);
    return names;
}

// A file of the user's under `name`, as fopen makes it: a name that is
// taken.
void putUsersFile(const ContractFolder& folder, const std::string& name)
{
    bool created = false;
    const int file =
        platform::openForWriting(platform::pathIn(folder.path(), name).c_str(), created);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(platform::closeFile(file));
}

TEST(Naming, MakeFileTakesOnlyAFreeName)
{
    const ContractFolder folder;
    const std::string path = platform::pathIn(folder.path(), hiddenName);
    const auto made = platform::makeFile(path, Lifetime::untilNamed);
    ASSERT_EQ(made.named, Named::done);
    EXPECT_NE(platform::carriesMark(made.file), false) << "a staging file without its mark";
    EXPECT_EQ(platform::makeFile(path, Lifetime::untilNamed).named, Named::taken);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{hiddenName});

    const std::string tooLong(300, 'x');
    EXPECT_EQ(
        platform::makeFile(platform::pathIn(folder.path(), tooLong), Lifetime::nameless).named,
        Named::badName);

    const auto nameless =
        platform::makeFile(platform::pathIn(folder.path(), "nameless"), Lifetime::nameless);
    ASSERT_EQ(nameless.named, Named::done);
    // Gone at once on Linux, once closed on Windows.
    EXPECT_TRUE(platform::closeFile(nameless.file));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{hiddenName}) << "a nameless file's name";
    platform::unname(made.file, path);
    EXPECT_TRUE(platform::closeFile(made.file));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
}

// A rename from the hidden name onto the output's, free or taken, with or
// without replacing.
struct RenameCase {
    std::string name;
    bool replacing = false;
    bool taken = false;
    Named named = Named::done;
    std::vector<std::string> names; // in the folder afterwards
};

void PrintTo(const RenameCase& c, std::ostream* out)
{
    *out << c.name;
}

class Renames : public testing::TestWithParam<RenameCase> {};

TEST_P(Renames, EndAsTheRowSays)
{
    const RenameCase& c = GetParam();
    const ContractFolder folder;
    const std::string hidden = platform::pathIn(folder.path(), hiddenName);
    const std::string output = platform::pathIn(folder.path(), "out");
    if (c.taken) {
        putUsersFile(folder, "out");
    }
    const auto made = platform::makeFile(hidden, Lifetime::untilNamed);
    ASSERT_EQ(made.named, Named::done);
    EXPECT_EQ(platform::renameFile(made.file, hidden, output, c.replacing), c.named);
    EXPECT_EQ(namesIn(folder), c.names);
    const bool renamed = c.named == Named::done;
    EXPECT_EQ(platform::stillLeadsTo(output, made.file), renamed);
    // The mark goes with the hidden name, and stays should the rename fail.
    EXPECT_NE(platform::carriesMark(made.file), renamed);
    platform::unname(made.file, hidden);
    EXPECT_TRUE(platform::closeFile(made.file));
}

INSTANTIATE_TEST_SUITE_P(
    Naming, Renames,
    testing::Values(RenameCase{"NewName", false, false, Named::done, {"out"}},
                    RenameCase{"NameTaken", false, true, Named::taken, {hiddenName, "out"}},
                    RenameCase{"OverTheOutput", true, true, Named::done, {"out"}},
                    RenameCase{"OverNothing", true, false, Named::done, {"out"}}),
    [](const auto& info) { return info.param.name; });

// A name that has come to lead to another file meanwhile is not taken away.
TEST(Naming, UnnameLeavesAnotherFileUnderTheName)
{
    if constexpr (!platform::capabilities.replacesOpenFiles) {
        GTEST_SKIP() << "no file is renamed over one that is open here";
    }
    const ContractFolder folder;
    const std::string hidden = platform::pathIn(folder.path(), hiddenName);
    const auto made = platform::makeFile(hidden, Lifetime::untilNamed);
    ASSERT_EQ(made.named, Named::done);
    const auto other =
        platform::makeFile(platform::pathIn(folder.path(), "other"), Lifetime::untilNamed);
    ASSERT_EQ(other.named, Named::done);
    ASSERT_EQ(
        platform::renameFile(other.file, platform::pathIn(folder.path(), "other"), hidden, true),
        Named::done);
    platform::unname(made.file, hidden);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{hiddenName});
    EXPECT_TRUE(platform::stillLeadsTo(hidden, other.file));
    EXPECT_TRUE(platform::closeFile(made.file));
    EXPECT_TRUE(platform::closeFile(other.file));
}

} // namespace
