// The signals that end a run: a handler that removes a file being made
// before the run ends by the signal, and holding them back meanwhile.

#include "platform/Signals.h"
#include "platform/linux/Linux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace linux {

namespace {

// Every signal whose default action ends the process and that can be
// caught, SIGXFSZ aside (ignored: a write past the limit fails instead),
// and SIGPIPE (ignored: standard output's reader may go) and the signals of
// faults (a crash is a crash).
constexpr std::array endingSignals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                      SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                      SIGPOLL, SIGPWR,  SIGSTKFLT};

// What a signal handler removes: a few files at once, each armed on its own
// (a staging file's hidden name and a new output being filled may be
// pending together). The handler can reach nothing but state like this, so
// it is the program's one piece outside any function. A slot's path and file
// are written only while it is not armed. The handlers that were there
// before are put back once nothing is to be removed, so that a caller's own
// (a test harness's timer) still gets its signals.
struct PendingRemoval {
    std::array<char, PATH_MAX> path{};
    dev_t device = 0;
    ino_t inode = 0;
    std::atomic<bool> armed{false};
};
constexpr std::size_t mostPending = 4;
struct Registry {
    std::array<PendingRemoval, mostPending> pending;
    std::size_t armed = 0; // slots armed; changed by the main thread alone
    std::array<struct sigaction, endingSignals.size()> previous{};
};
Registry registry; // NOLINT(*-avoid-non-const-global-variables)

// Only calls that are safe in a handler: lstat, unlink, raise.
extern "C" void removeAndEnd(int signal)
{
    for (const PendingRemoval& removal : registry.pending) {
        struct stat named {};
        if (removal.armed.load() && lstat(removal.path.data(), &named) == 0 &&
            named.st_dev == removal.device && named.st_ino == removal.inode) {
            unlink(removal.path.data());
        }
    }
    // SA_RESETHAND has put the default action back: raised again, the signal
    // ends the process as soon as the handler returns, and the parent sees
    // the signal, as it would have without the handler.
    raise(signal); // NOLINT(cert-err33-c)
}

void handleEndingSignals()
{
    for (std::size_t i = 0; i < endingSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = removeAndEnd; // NOLINT(*-union-access)
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        struct sigaction& previous = registry.previous.at(i);
        sigaction(endingSignals.at(i), &action, &previous);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous.sa_handler == SIG_IGN) { // NOLINT(*-union-access)
            sigaction(endingSignals.at(i), &previous, nullptr);
        }
    }
}

void restoreEndingSignals()
{
    for (std::size_t i = 0; i < endingSignals.size(); ++i) {
        sigaction(endingSignals.at(i), &registry.previous.at(i), nullptr);
    }
}

} // namespace

// With every slot taken the file is left to the signal, as SIGKILL leaves it.
void armRemoval(const std::string& path, int descriptor)
{
    struct stat opened {};
    auto* const free = std::ranges::find_if(
        registry.pending, [](const PendingRemoval& removal) { return !removal.armed.load(); });
    if (free == registry.pending.end() || path.size() >= free->path.size() ||
        fstat(descriptor, &opened) != 0) {
        return;
    }
    std::ranges::copy(path, free->path.begin());
    free->path.at(path.size()) = '\0';
    free->device = opened.st_dev;
    free->inode = opened.st_ino;
    if (registry.armed++ == 0) {
        handleEndingSignals();
    }
    free->armed.store(true);
}

void disarmRemoval(const std::string& path)
{
    for (PendingRemoval& removal : registry.pending) {
        if (removal.armed.load() && path == removal.path.data()) {
            removal.armed.store(false);
            if (--registry.armed == 0) {
                restoreEndingSignals();
            }
        }
    }
}

namespace {

sigset_t endingSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : endingSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

} // namespace linux

struct EndingSignalsHeld::Saved {
    sigset_t previous{};
};

EndingSignalsHeld::EndingSignalsHeld() : saved_(std::make_unique<Saved>())
{
    const sigset_t held = linux::endingSignalSet();
    pthread_sigmask(SIG_BLOCK, &held, &saved_->previous);
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &saved_->previous, nullptr);
}

void leaveEndingSignalsToMainThread()
{
    const sigset_t held = linux::endingSignalSet();
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

RemovalOnSignal::RemovalOnSignal(std::string path, int file) : path_(std::move(path))
{
    linux::armRemoval(path_, file);
}

RemovalOnSignal::~RemovalOnSignal()
{
    linux::disarmRemoval(path_);
}

} // namespace platform
