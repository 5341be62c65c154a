#pragma once

// What the Linux files of the platform layer share: the mode of new files,
// paths, streams over descriptors, and the signals that end a run. Seen
// only by the Platform_linux_*.cpp files.

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace platform::posix {

constexpr mode_t newFileMode = 0666; // less the umask, as fopen creates files

// The folder of `path` ("." for a bare name) and the name in it.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

// A stream in `mode` that owns `descriptor`; null, with errno kept and the
// descriptor closed, when there is none.
std::FILE* streamOn(int descriptor, const char* mode);

// Makes SIGINT, SIGTERM or SIGHUP remove `path` if it still names the file
// open on `descriptor`, then end the run by that signal. One path at a
// time; disarmRemoval() takes it back.
void armRemoval(const std::string& path, int descriptor);
void disarmRemoval();

// Holds back SIGINT, SIGTERM and SIGHUP in this thread while it lives: one
// that arrives meanwhile takes effect once it goes away.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld(EndingSignalsHeld&&) = delete;
    EndingSignalsHeld& operator=(EndingSignalsHeld&&) = delete;

private:
    sigset_t previous_{};
};

} // namespace platform::posix
