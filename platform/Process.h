#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// What the program needs of its process and its text beyond standard C++:
// one implementation for Linux (platform/linux/), one for Windows
// (platform/windows/). Text is UTF-8 on every system.
namespace platform {

// Run first. Makes sure the standard descriptors are open, so that no file
// the program opens can take the place of standard output, and that a
// reader of standard output going away cannot end the run.
void prepareProcess();

// The command-line arguments, the program's name first, in UTF-8.
std::vector<std::string> arguments(int argc, char* argv[]); // NOLINT(*-avoid-c-arrays)

// Prints `line` and a line break on standard output, at once. The bytes are
// the line's UTF-8 wherever standard output leads; a Windows console is given
// the same text in UTF-16, which it shows whatever its code page.
void printLine(std::string_view line);

// Memory for the decoder's window, `size` bytes. The decoder reads back
// anywhere in the window, so where the system gives huge pages without
// privilege (Linux's transparent huge pages, asked for with madvise) a large
// window is aligned to them and asks for them: far fewer misses of the
// address cache. Null when it cannot be had; freed by freeWindow with the
// same size.
std::uint8_t* allocateWindow(std::size_t size);
void freeWindow(std::uint8_t* window, std::size_t size);

// A time value as UTC calendar time, formatted with a strftime pattern.
std::string utcText(std::time_t time, const char* pattern);

} // namespace platform
