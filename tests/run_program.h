#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder for one test, removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir();
    // One under `base` rather than the temporary folder.
    explicit ScratchDir(const std::filesystem::path& base);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir(ScratchDir&&) = delete;
    ScratchDir& operator=(ScratchDir&&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const
    {
        return path_;
    }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const
    {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = 0; // the exit status as the shell sees it (0 to 255)
    bool signaled = false;
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

// How a command is started beyond its arguments.
struct RunOptions {
    int closedDescriptor = -1; // 0, 1 or 2: started with that descriptor closed
    bool readerGone = false;   // standard output is a pipe nobody reads any more
};

// Runs a command with standard output and error captured to files, so the
// program sees neither as a terminal. `command[0]` is the program's path.
RunResult run(const std::vector<std::string>& command, const RunOptions& options = {});

// Runs the built orepack with these arguments.
RunResult runOrepack(const std::vector<std::string>& arguments);

// Why the program's address space cannot be limited here, or empty when it
// can.
std::string memoryLimitUnavailable();

// Runs the built orepack with its address space limited to `bytes`, and
// under an emulator the emulator's own share on top. Only where
// memoryLimitUnavailable() is empty.
RunResult runOrepackWithMemoryLimit(std::uint64_t bytes, const std::vector<std::string>& arguments);

// Paths from and to UTF-8 text, the program's paths on every system. (On
// Windows a plain std::string goes through the ANSI code page instead.)
std::filesystem::path pathFromUtf8(const std::string& text);
std::string utf8Of(const std::filesystem::path& path);

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
std::optional<Bytes> readFile(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path); // empty when it cannot be read
Bytes toBytes(const std::string& text);

} // namespace testing_support
