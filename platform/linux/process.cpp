// The process itself: its standard descriptors, its arguments, its lines,
// positions in streams and the time.

#include "platform/Process.h"
#include "platform/FileSystem.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

void openNullOnClosedDescriptor(int descriptor)
{
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // The lowest free descriptor is the one that is closed, so /dev/null
    // lands on it. If even that fails there is nowhere to say so.
    const int opened =
        open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY); // NOLINT(*-vararg)
    if (opened != descriptor && opened >= 0) {
        close(opened);
    }
}

// The size of a huge page on x86-64 and arm64 with 4 KiB pages: below it a
// window is an ordinary allocation.
constexpr std::size_t hugePage = 2U << 20U;

std::size_t roundedToHugePages(std::size_t size)
{
    return (size + hugePage - 1) / hugePage * hugePage;
}

} // namespace

std::uint8_t* allocateWindow(std::size_t size)
{
    if (size < hugePage || size > SIZE_MAX - 2 * hugePage) {
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed by freeWindow
        return static_cast<std::uint8_t*>(std::malloc(size));
    }
    // One huge page more than needed, so an aligned stretch lies inside; the
    // rest is given back at once.
    const std::size_t length = roundedToHugePages(size);
    const std::size_t mapped = length + hugePage;
    void* const address =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    const std::span<std::uint8_t> mapping(static_cast<std::uint8_t*>(address), mapped);
    const auto start = reinterpret_cast<std::uintptr_t>(address); // NOLINT(*-reinterpret-cast)
    const std::size_t lead = (hugePage - start % hugePage) % hugePage;
    if (lead > 0) {
        munmap(mapping.data(), lead);
    }
    if (const std::span<std::uint8_t> tail = mapping.subspan(lead + length); !tail.empty()) {
        munmap(tail.data(), tail.size());
    }
    std::uint8_t* const window = mapping.subspan(lead).data();
    // A request the kernel may ignore: huge pages off, or none to be had.
    madvise(window, length, MADV_HUGEPAGE);
    return window;
}

void freeWindow(std::uint8_t* window, std::size_t size)
{
    if (window == nullptr) {
        return;
    }
    if (size < hugePage || size > SIZE_MAX - 2 * hugePage) {
        std::free(window); // NOLINT(cppcoreguidelines-no-malloc): pairs with allocateWindow
        return;
    }
    munmap(window, roundedToHugePages(size));
}

void prepareProcess()
{
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        openNullOnClosedDescriptor(descriptor);
    }
    // A failed write to standard output then returns an error, which the
    // program may ignore, instead of ending it.
    std::signal(SIGPIPE, SIG_IGN); // NOLINT(cert-err33-c)
    // A write past the limit on file sizes (ulimit -f) then fails as any
    // failed write does, rather than ending the run with no word.
    std::signal(SIGXFSZ, SIG_IGN); // NOLINT(cert-err33-c)
}

std::vector<std::string> arguments(int argc, char* argv[]) // NOLINT(*-avoid-c-arrays)
{
    return {argv, argv + argc};
}

void printLine(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool seek(std::FILE* stream, std::int64_t offset, int origin)
{
    return fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t tell(std::FILE* stream)
{
    return ftello(stream);
}

std::string utcText(std::time_t time, const char* pattern)
{
    std::tm calendar{};
    gmtime_r(&time, &calendar);
    std::array<char, 64> text{};
    return {text.data(), std::strftime(text.data(), text.size(), pattern, &calendar)};
}

} // namespace platform
