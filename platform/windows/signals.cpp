#include "platform/Signals.h"
#include "platform/windows/Windows.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <windows.h>

// The console's control events on Windows: the protection of a new output
// written in place (a delete disposition, and a control handler where that
// cannot be had), and holding the events back while an existing output is
// rewritten.
namespace platform {

using namespace windows;

namespace {

// What the console's control handler marks for deletion. The handler runs
// on a thread of its own, so this is guarded; it and HeldEvents are the
// program's only pieces outside any function.
struct PendingRemoval {
    std::mutex guard;
    std::wstring path;
    HANDLE file = nullptr;  // a handle of the removal's own, with DELETE access
    bool marked = false;    // the file carries a delete disposition
    bool abandoned = false; // the run gave the file up: it goes
};

PendingRemoval& pendingRemoval()
{
    static PendingRemoval pending;
    return pending;
}

// Ctrl+C, Ctrl+Break, a closed console, a logoff or a shutdown: the file is
// marked, and the next handler, the system's, ends the process as it would
// have, which closes the file and so removes it.
BOOL WINAPI removeAndEnd(DWORD /*event*/)
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        markIfStillNamed(pending.path, pending.file);
    }
    return FALSE;
}

// What the console's control handler needs to hold an event back while an
// existing output is rewritten; guarded for the same reason.
struct HeldEvents {
    std::mutex guard;
    bool holding = false;
    int holds = 0; // EndingSignalsHeld objects alive; the first holds, the last lets go
    // Manual-reset, set whenever nothing is held; none if it cannot be had,
    // and then nothing is ever held.
    HANDLE released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE taker = nullptr; // the thread that took an event meanwhile
};

HeldEvents& heldEvents()
{
    static HeldEvents held;
    return held;
}

// The system calls the handlers one after another on a thread of their own,
// under a lock that SetConsoleCtrlHandler takes too: while this one waits,
// the list cannot change, so it is registered once for the whole run and
// nothing under the hold touches the list. When the rewrite is over, the
// next handler, the system's at the end, ends the process as it would have
// (STATUS_CONTROL_C_EXIT for Ctrl+C). A closed console, a logoff or a
// shutdown leaves a process about 5 s before Windows ends it all the same,
// held or not; a rewrite usually takes far less.
BOOL WINAPI waitForWholeOutput(DWORD /*event*/)
{
    HeldEvents& held = heldEvents();
    HANDLE released = nullptr;
    {
        const std::lock_guard lock(held.guard);
        if (!held.holding) {
            return FALSE;
        }
        if (held.taker == nullptr) {
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &held.taker, SYNCHRONIZE, FALSE, 0);
        }
        released = held.released;
    }
    WaitForSingleObject(released, INFINITE);
    return FALSE;
}

} // namespace

namespace windows {

void giveUpPendingRemoval(HANDLE file)
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    const auto identity = identityOf(file);
    if (pending.file != nullptr && identity && identity == identityOf(pending.file)) {
        pending.abandoned = true;
    }
}

} // namespace windows

// Nothing to save: the hold lives in the handler's state.
struct EndingSignalsHeld::Saved {};

EndingSignalsHeld::EndingSignalsHeld() : saved_(std::make_unique<Saved>())
{
    // Before the guard is taken: the handler takes it under the system's lock.
    static const bool registered = SetConsoleCtrlHandler(waitForWholeOutput, TRUE) != 0;
    HeldEvents& held = heldEvents();
    const std::lock_guard lock(held.guard);
    if (held.holds++ == 0) {
        held.holding = registered && held.released != nullptr && ResetEvent(held.released) != 0;
    }
}

// An event that came meanwhile ends the run here, as a held signal does on
// Linux once let through: this thread waits for the one that took it rather
// than race it to an exit status of its own. That wait ends only should the
// handlers after this one let the process live.
EndingSignalsHeld::~EndingSignalsHeld()
{
    HeldEvents& held = heldEvents();
    HANDLE taker = nullptr;
    {
        const std::lock_guard lock(held.guard);
        if (--held.holds > 0 || !held.holding) {
            return;
        }
        held.holding = false;
        std::swap(taker, held.taker);
        SetEvent(held.released);
    }
    if (taker != nullptr) {
        WaitForSingleObject(taker, INFINITE);
        CloseHandle(taker);
    }
}

// Windows has no signals. A new output being filled in place carries a
// delete disposition, as the staging file does, through a handle of this
// object's own that outlives the caller's: however the process ends, killed
// outright too (TerminateProcess, taskkill /F), the system removes the
// file, and the mark is cleared only here, after the caller's last write and
// close, unless the run gave the file up. Where the mark cannot be set, the
// console's control handler marks the file on Ctrl+C and its kin before the
// system's handler ends the process; a process killed outright then leaves
// it half written, as SIGKILL does elsewhere.
RemovalOnSignal::RemovalOnSignal(std::string path, int file) : path_(std::move(path))
{
    const auto name = wide(path_.c_str());
    HANDLE own = nullptr;
    if (!name || DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &own, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return;
    }
    // Registered once for the run, and outside the guard: the system calls
    // the handler under a lock that SetConsoleCtrlHandler takes too, and the
    // handler takes the guard.
    [[maybe_unused]] static const bool registered = SetConsoleCtrlHandler(removeAndEnd, TRUE) != 0;
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    pending.path = *name;
    pending.file = own;
    pending.abandoned = false;
    pending.marked = markForDeletion(own, true);
}

RemovalOnSignal::~RemovalOnSignal()
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        if (pending.marked && !pending.abandoned) {
            markForDeletion(pending.file, false);
        }
        CloseHandle(pending.file);
        pending.file = nullptr;
    }
}

// Console control events come on a thread of their own, not to this one.
void leaveEndingSignalsToMainThread() {}

} // namespace platform
