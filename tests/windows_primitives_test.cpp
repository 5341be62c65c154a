// The Windows primitives the program's output rests on, each on its own:
// names between UTF-16 and the program's UTF-8, the opens of a file marked
// hidden or system, a new file kept or given up after its last close, the
// identity of a file and the mark for deletion. output_windows_test.cpp runs
// the program itself on top of them.

#include "File.h"
#include "packer.h"
#include "platform/FileSystem.h"
#include "platform/Signals.h"
#include "platform/windows/Windows.h"
#include "run_program.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using packer::Bytes;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::toBytes;
using testing_support::utf8Of;
using testing_support::writeFile;

const Bytes sample = toBytes("bytes for the output path, bytes for the output path\n");
const Bytes previous = toBytes("previous output, longer than the new one will be, by far\n");

// ---------------------------------------------------------------------------
// Hidden and system files: an open that truncates (CREATE_ALWAYS) refuses
// them, so File opens an existing one as it is, whether it then truncates it
// or not.

struct AttributeCase {
    std::string name;
    DWORD attributes;
};

void PrintTo(const AttributeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MarkedFile : public testing::TestWithParam<AttributeCase> {
protected:
    static DWORD marksOf(const fs::path& path)
    {
        return GetFileAttributesW(path.c_str()) & GetParam().attributes;
    }
};

// The open of every way that writes into an existing output: it keeps the
// bytes, and the file can then be cut short by hand, hidden or system too.
TEST_P(MarkedFile, OpensForWritingAndIsCutShortByHand)
{
    const ScratchDir dir;
    for (const bool cutShort : {true, false}) {
        const fs::path out = dir / (cutShort ? "truncated" : "kept");
        writeFile(out, previous);
        ASSERT_NE(SetFileAttributesW(out.c_str(), GetParam().attributes), 0);

        OutputFile file(utf8Of(out));
        ASSERT_TRUE(file.opened()) << "cut short " << cutShort;
        EXPECT_FALSE(file.created());
        if (cutShort) {
            EXPECT_TRUE(platform::setSize(file.descriptor(), 0));
        }
        EXPECT_TRUE(platform::writeOn(file.descriptor(), sample));
        EXPECT_TRUE(file.close());
        Bytes expected = sample;
        if (!cutShort) {
            expected.insert(expected.end(), previous.begin() + sample.size(), previous.end());
        }
        EXPECT_TRUE(readFile(out) == expected) << "cut short " << cutShort;
        EXPECT_EQ(marksOf(out), GetParam().attributes);
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkedFile,
                         testing::Values(AttributeCase{"Hidden", FILE_ATTRIBUTE_HIDDEN},
                                         AttributeCase{"System", FILE_ATTRIBUTE_SYSTEM},
                                         AttributeCase{"HiddenSystem", FILE_ATTRIBUTE_HIDDEN |
                                                                           FILE_ATTRIBUTE_SYSTEM}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Names in UTF-16 and the program's UTF-8: every name Windows allows, a
// surrogate without its pair too, comes back as it was.

struct NameCase {
    std::string name;
    std::wstring units;
    std::string bytes;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, TravelAsBytesAndBackUnchanged)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(platform::windows::utf8(c.units), c.bytes);
    EXPECT_EQ(platform::windows::wide(c.bytes), c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, Names,
    testing::Values(NameCase{"Ascii", L"out.txt", "out.txt"},
                    NameCase{"TwoAndThreeBytes", L"\u00e9t\u00e9 \u65e5\u672c",
                             "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
                    NameCase{"Pair", L"\U0001F600", "\xF0\x9F\x98\x80"},
                    NameCase{"LoneHigh", L"a\xD800", "a\xED\xA0\x80"},
                    NameCase{"LoneLow", L"\xDFFFz", "\xED\xBF\xBFz"},
                    NameCase{"PairReversed", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
                    NameCase{"TwoHighs", L"\xDBFF\xD800", "\xED\xAF\xBF\xED\xA0\x80"}),
    [](const auto& info) { return info.param.name; });

// Each name has one spelling: a pair spelt as two surrogates, an overlong
// or cut-short sequence and anything beyond Unicode name nothing.
TEST(Names, OtherSpellingsAreRefused)
{
    for (const std::string bytes :
         {"\xED\xA0\x80\xED\xB0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
          "\xF4\x90\x80\x80", "\x80", "a\xE6\x97", "\xFF"}) {
        EXPECT_EQ(platform::windows::wide(bytes), std::nullopt) << testing::PrintToString(bytes);
    }
}

// A reader of the program's lines gets UTF-8: a lone surrogate shows as
// U+FFFD, and nothing else changes.
TEST(Names, LinesShowALoneSurrogateAsTheReplacementCharacter)
{
    EXPECT_EQ(platform::windows::shownAsUtf8("a\xED\xA0\x80 \xE6\x97\xA5\xF0\x9F\x98\x80"),
              "a\xEF\xBF\xBD \xE6\x97\xA5\xF0\x9F\x98\x80");
}

// ---------------------------------------------------------------------------
// A new output written in place carries a delete disposition while it is
// filled, so that a run killed outright leaves nothing; the mark is cleared
// after the last write and close, unless the run gave the file up. (Wine
// neither refuses to open a file whose deletion is pending nor says so; that
// a killed run leaves nothing is checked on a real Windows, see docs/windows.md.)

TEST(NewFileInPlace, IsKeptAfterItsLastCloseUnlessGivenUp)
{
    for (const bool givenUp : {false, true}) {
        const ScratchDir dir;
        const fs::path out = dir / "out";
        {
            OutputFile file(utf8Of(out));
            ASSERT_TRUE(file.opened());
            ASSERT_TRUE(file.created());
            const platform::RemovalOnSignal removal(utf8Of(out), file.descriptor());
            EXPECT_TRUE(platform::writeOn(file.descriptor(), sample));
            if (givenUp) {
                file.abandon();
            } else {
                EXPECT_TRUE(file.close());
            }
        }
        EXPECT_EQ(readFile(out), givenUp ? std::nullopt : std::optional<Bytes>(sample))
            << "given up " << givenUp;
    }
}

// ---------------------------------------------------------------------------
// Whether two handles hold the same file, which decides whether a failed run
// may remove what a path names: the same id on the same volume, the volume
// told by its GUID name where both are known, since a cloned disk keeps the
// serial number of its original, and by that serial only where one is not
// (Wine gives no GUID names, so only real files' fallback shows here).

TEST(FileIdentity, SameFileOnTheSameVolumeOnly)
{
    const ScratchDir dir;
    const auto open = [](const fs::path& path) {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE first = open(dir / "first");
    const HANDLE again = open(dir / "first");
    const HANDLE second = open(dir / "second");
    const auto identity = platform::windows::identityOf(first);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity, platform::windows::identityOf(again));
    EXPECT_NE(identity, platform::windows::identityOf(second));
    for (const HANDLE handle : {first, again, second}) {
        CloseHandle(handle);
    }

    using platform::windows::FileIdentity;
    const std::wstring volume = LR"(\\?\Volume{6f1c0a52-0000-0000-0000-100000000000}\)";
    const std::wstring clone = LR"(\\?\Volume{6f1c0a52-0000-0000-0000-200000000000}\)";
    const FileIdentity file{volume, 7, {1}};
    EXPECT_NE(file, (FileIdentity{clone, 7, {1}})) << "a clone's volume, the same serial";
    EXPECT_EQ(file, (FileIdentity{L"", 7, {1}})) << "a GUID unknown, the same serial";
    EXPECT_NE(file, (FileIdentity{L"", 8, {1}})) << "a GUID unknown, another serial";
    EXPECT_NE(file, (FileIdentity{volume, 7, {2}})) << "another file";
}

// ---------------------------------------------------------------------------
// The mark for deletion itself: FileDispositionInfoEx with POSIX semantics
// where the system has it, else the legacy FileDispositionInfo. Wine 8
// refuses the first (ERROR_INVALID_PARAMETER), so here these check the
// fallback; a real Windows 10 1709 or later on NTFS takes the first.

TEST(MarkForDeletion, RemovesTheFileAtItsCloseUnlessCleared)
{
    const ScratchDir dir;
    for (const bool cleared : {false, true}) {
        const fs::path path = dir / (cleared ? "cleared" : "marked");
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(platform::windows::markForDeletion(handle, true));
        if (cleared) {
            EXPECT_TRUE(platform::windows::markForDeletion(handle, false));
        }
        CloseHandle(handle);
        EXPECT_EQ(fs::exists(path), cleared) << "cleared " << cleared;
    }
}

// Both ways need DELETE access: without it the mark is refused, not
// reported as set.
TEST(MarkForDeletion, FailsWithoutDeleteAccess)
{
    const ScratchDir dir;
    const fs::path path = dir / "kept";
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::windows::markForDeletion(handle, true));
    CloseHandle(handle);
    EXPECT_TRUE(fs::exists(path));
}

} // namespace
