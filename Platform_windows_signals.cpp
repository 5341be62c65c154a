#include "Platform.h"
#include "Platform_windows.h"

#include <mutex>
#include <string>

#include <windows.h>

// The protection of a new output written in place, on Windows: a delete
// disposition, and the console's control handler where that cannot be had.
namespace platform {

using namespace windows;

namespace {

// What the console's control handler marks for deletion. The handler runs
// on a thread of its own, so this is guarded; it is the program's one piece
// outside any function.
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

// Windows has no signals. A new output being filled in place carries a
// delete disposition, as the staging file does, through a handle of this
// object's own that outlives the caller's: however the process ends, killed
// outright too (TerminateProcess, taskkill /F), the system removes the
// file, and the mark is cleared only here, after the caller's last write and
// close, unless the run gave the file up. Where the mark cannot be set, the
// console's control handler marks the file on Ctrl+C and its kin before the
// system's handler ends the process; a process killed outright then leaves
// it half written, as SIGKILL does elsewhere.
RemovalOnSignal::RemovalOnSignal(const std::string& path, std::FILE* stream)
{
    const auto name = wide(path.c_str());
    HANDLE own = nullptr;
    if (!name || DuplicateHandle(GetCurrentProcess(), handleOf(stream), GetCurrentProcess(), &own,
                                 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return;
    }
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    pending.path = *name;
    pending.file = own;
    pending.abandoned = false;
    pending.marked = markForDeletion(own, true);
    SetConsoleCtrlHandler(removeAndEnd, TRUE);
}

RemovalOnSignal::~RemovalOnSignal()
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        SetConsoleCtrlHandler(removeAndEnd, FALSE);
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
