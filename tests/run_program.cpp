/*
 * Builds the command line for the program under test and moves bytes between tests and files.
 * runOrepack puts the binary's path in front and hands over to run(), which each system implements
 * for itself. Both writeFile overloads end in the one taking a span, which throws on failure,
 * while the readers report a file they cannot open by their result.
 */
#include "run_program.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

// What does not depend on the system; starting programs and making scratch
// folders is in run_program_posix.cpp and run_program_windows.cpp.

namespace testing_support {

ScratchDir::~ScratchDir()
{
    // A destructor that throws would end the whole test program, so a folder that cannot be
    // removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RunResult runOrepack(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {OREPACK_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

std::filesystem::path pathFromUtf8(const std::string& text)
{
    return {std::u8string(text.begin(), text.end())};
}

std::string utf8Of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), // NOLINT(*-reinterpret-cast)
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + utf8Of(path));
    }
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    writeFile(path, toBytes(text));
}

std::optional<Bytes> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::filesystem::path& path)
{
    // A file that fails to open reads as empty; run() relies on this when no standard output was
    // captured.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes toBytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

} // namespace testing_support
