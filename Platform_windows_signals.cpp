#include "Platform.h"
#include "Platform_windows.h"

#include <mutex>
#include <string>

#include <windows.h>

namespace platform {

using namespace windows;

namespace {

// outside any function.
struct PendingRemoval {
    std::mutex guard;
    std::wstring path;
    HANDLE file = nullptr; // a handle of the removal's own, with DELETE access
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

// Windows has no signals. Ctrl+C and its kin end a console program through
// a control handler, which here marks a new output being filled in place
// for deletion before the system's handler ends the process. A process
// killed outright (TerminateProcess, taskkill /F) runs no handler: like
// SIGKILL, it leaves that file half written. Staging files need none of
// this: they carry their mark for deletion all along.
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
    SetConsoleCtrlHandler(removeAndEnd, TRUE);
}

RemovalOnSignal::~RemovalOnSignal()
{
    PendingRemoval& pending = pendingRemoval();
    const std::lock_guard lock(pending.guard);
    if (pending.file != nullptr) {
        SetConsoleCtrlHandler(removeAndEnd, FALSE);
        CloseHandle(pending.file);
        pending.file = nullptr;
    }
}

} // namespace platform
