// The process itself: its standard descriptors, its arguments, its lines,
// positions in streams and the time.

#include "platform/Process.h"
#include "platform/FileSystem.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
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

} // namespace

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
