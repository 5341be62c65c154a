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

// What a signal handler removes. The handler can reach nothing but state
// like this, so it is the program's one piece outside any function. The path
// and file are written only while `removalArmed` is false. The handlers
// that were there before are put back once nothing is to be removed, so that
// a caller's own (a test harness's timer) still gets its signals.
struct PendingRemoval {
    std::array<char, PATH_MAX> path{};
    dev_t device = 0;
    ino_t inode = 0;
    std::array<struct sigaction, endingSignals.size()> previous{};
    bool handling = false; // the handler below is in place of those
};
PendingRemoval pendingRemoval;         // NOLINT(*-avoid-non-const-global-variables)
std::atomic<bool> removalArmed{false}; // NOLINT(*-avoid-non-const-global-variables)

// Only calls that are safe in a handler: lstat, unlink, raise.
extern "C" void removeAndEnd(int signal)
{
    if (removalArmed.load()) {
        struct stat named {};
        if (lstat(pendingRemoval.path.data(), &named) == 0 &&
            named.st_dev == pendingRemoval.device && named.st_ino == pendingRemoval.inode) {
            unlink(pendingRemoval.path.data());
        }
    }
    // SA_RESETHAND has put the default action back: raised again, the signal
    // ends the process as soon as the handler returns, and the parent sees
    // the signal, as it would have without the handler.
    raise(signal); // NOLINT(cert-err33-c)
}

} // namespace

void armRemoval(const std::string& path, int descriptor)
{
    struct stat opened {};
    if (path.size() >= pendingRemoval.path.size() || fstat(descriptor, &opened) != 0) {
        return;
    }
    removalArmed.store(false);
    std::copy(path.begin(), path.end(), pendingRemoval.path.begin());
    pendingRemoval.path.at(path.size()) = '\0';
    pendingRemoval.device = opened.st_dev;
    pendingRemoval.inode = opened.st_ino;
    removalArmed.store(true);
    if (pendingRemoval.handling) {
        return;
    }
    for (std::size_t i = 0; i < endingSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = removeAndEnd; // NOLINT(*-union-access)
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        struct sigaction& previous = pendingRemoval.previous.at(i);
        sigaction(endingSignals.at(i), &action, &previous);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous.sa_handler == SIG_IGN) { // NOLINT(*-union-access)
            sigaction(endingSignals.at(i), &previous, nullptr);
        }
    }
    pendingRemoval.handling = true;
}

void disarmRemoval()
{
    removalArmed.store(false);
    if (!pendingRemoval.handling) {
        return;
    }
    for (std::size_t i = 0; i < endingSignals.size(); ++i) {
        sigaction(endingSignals.at(i), &pendingRemoval.previous.at(i), nullptr);
    }
    pendingRemoval.handling = false;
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

RemovalOnSignal::RemovalOnSignal(const std::string& path, int file)
{
    linux::armRemoval(path, file);
}

RemovalOnSignal::~RemovalOnSignal()
{
    linux::disarmRemoval();
}

} // namespace platform
