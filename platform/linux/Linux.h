#pragma once

// What the Linux files of the platform layer share: the mode of new files,
// paths, streams over descriptors, and the signals that end a run. Seen
// only by the files in platform/linux/.

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace platform::linux {

constexpr mode_t newFileMode = 0666; // less the umask, as fopen creates files

// The folder of `path` ("." for a bare name) and the name in it.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

// A stream in `mode` that owns `descriptor`; null, with errno kept and the
// descriptor closed, when there is none.
std::FILE* streamOn(int descriptor, const char* mode);

// Makes a signal that ends the run (signals.cpp lists them) remove `path`
// if it still names the file open on `descriptor`, then end the run by that
// signal; disarmRemoval() takes it back. A few paths at a time.
void armRemoval(const std::string& path, int descriptor);
void disarmRemoval(const std::string& path);

} // namespace platform::linux
