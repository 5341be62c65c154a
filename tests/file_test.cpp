/*
 * Exercises the reading and writing file wrappers on real files in a scratch folder that each test
 * makes for itself, so no test depends on another's files. The reading tests fill a file with
 * predictable digits, move the position and compare what comes back. The writing tests look at the
 * disk after the wrapper has gone out of scope, so its destructor's effect is covered too. The
 * last test passes the error stored by a failed open to the report.
 */
#include "File.h"
#include "run_program.h"

#include "platform/FileSystem.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <span>

using testing_support::ScratchDir;
using testing_support::writeFile;

namespace {

// The byte at offset i is the digit i % 10, so the text read back shows where the read began: two
// bytes from offset 4 are "45".
std::string bytesOf(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(static_cast<char>('0' + i % 10));
    }
    return text;
}

TEST(File, RseekNeedsAsManyBytesAsTheOffset)
{
    const ScratchDir dir;
    writeFile(dir / "nine", bytesOf(9));
    writeFile(dir / "ten", bytesOf(10));

    File nine((dir / "nine").string().c_str());
    ASSERT_NE(nine.handle, nullptr);
    // Ten bytes back from the end of nine would be offset -1, before the start, so the call must
    // be refused.
    EXPECT_FALSE(nine.rseek(10));

    File ten((dir / "ten").string().c_str());
    ASSERT_NE(ten.handle, nullptr);
    EXPECT_TRUE(ten.rseek(10));
    EXPECT_EQ(ten.pos(), 0);
    // The position is 0 here, so landing on 10 - 3 = 7 shows that rseek counts from the end and
    // not from the current position.
    EXPECT_TRUE(ten.rseek(3));
    EXPECT_EQ(ten.pos(), 7);
}

TEST(File, SeekAndPosCountFromTheStart)
{
    const ScratchDir dir;
    writeFile(dir / "file", bytesOf(10));
    File file((dir / "file").string().c_str());
    ASSERT_NE(file.handle, nullptr);
    EXPECT_TRUE(file.seek(4));
    EXPECT_EQ(file.pos(), 4);
    std::array<char, 2> bytes{};
    EXPECT_EQ(file.read(bytes.data(), bytes.size()), 2U);
    EXPECT_EQ(std::string(bytes.data(), 2), "45");
    EXPECT_EQ(file.pos(), 6);
    // Taken as a signed 64-bit offset this value would be -1, so it must be refused before any
    // such conversion.
    EXPECT_FALSE(file.seek(UINT64_MAX));
    EXPECT_FALSE(file.rseek(UINT64_MAX));
}

TEST(File, ReadReturnsOnlyTheBytesThatAreThere)
{
    const ScratchDir dir;
    writeFile(dir / "file", bytesOf(10));
    File file((dir / "file").string().c_str());
    ASSERT_NE(file.handle, nullptr);

    std::array<char, 16> buffer{};
    ASSERT_TRUE(file.seek(7));
    // Only 10 - 7 = 3 bytes remain for the 16-byte buffer, and the next read, at the end, gives 0.
    EXPECT_EQ(file.read(buffer.data(), buffer.size()), 3U);
    EXPECT_EQ(std::string(buffer.data(), 3), "789");
    EXPECT_EQ(file.read(buffer.data(), buffer.size()), 0U);
}

TEST(OutputFile, KeepsAnExistingFilesBytesUntilCutShort)
{
    const ScratchDir dir;
    const auto path = dir / "out";
    writeFile(path, "old contents");
    {
        OutputFile file(path.string());
        ASSERT_TRUE(file.opened());
        EXPECT_FALSE(file.created());
        // Three bytes replace "old" and the other nine stay, which would fail if opening emptied
        // the file.
        EXPECT_TRUE(platform::writeOn(file.descriptor(), testing_support::toBytes("new")));
        EXPECT_TRUE(file.close());
        EXPECT_FALSE(file.opened());
    }
    EXPECT_EQ(testing_support::readFile(path), testing_support::toBytes("new contents"));
}

TEST(OutputFile, AbandonRemovesAFileItCreatedAndKeepsOneThatWasThere)
{
    const ScratchDir dir;
    const auto created = dir / "created";
    const auto existing = dir / "existing";
    writeFile(existing, "old contents");
    {
        OutputFile fresh(created.string());
        OutputFile old(existing.string());
        ASSERT_TRUE(fresh.opened());
        ASSERT_TRUE(old.opened());
        EXPECT_TRUE(fresh.created());
        fresh.abandon();
        old.abandon();
        EXPECT_FALSE(fresh.opened());
        EXPECT_FALSE(old.opened());
    }
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_TRUE(std::filesystem::exists(existing));
}

TEST(File, FailedOpenTellsWhyAndTheReportNamesThePathAndTheReason)
{
    const ScratchDir dir;
    const std::string missing = (dir / "missing").string();
    const std::string inMissingDir = (dir / "no" / "out").string();

    const File reading(missing.c_str());
    // The parent folder is missing too, so this fails only as long as opening an output does not
    // create folders.
    const OutputFile writing(inMissingDir);
    EXPECT_EQ(reading.handle, nullptr);
    EXPECT_FALSE(writing.opened());
    testing::internal::CaptureStdout();
    reportOpenFailure(missing, reading.openError);
    reportOpenFailure(inMissingDir, writing.error());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open file at " + missing + ": No such file or directory\n" +
                  "Failed to open file at " + inMissingDir + ": No such file or directory\n");
}

} // namespace
