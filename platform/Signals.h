#pragma once

#include <memory>
#include <string>

// The signals that end a run: on Linux every one whose default action ends
// the process and that can be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1 and the rest), on Windows Ctrl+C, Ctrl+Break, a closed console, a
// logoff and a shutdown. What may wait for them, and what is cleaned up
// before they take effect.
namespace platform {

// For a thread of the program's own beside the main one: the ending
// signals go to the main thread alone, which holds them back while it
// rewrites an existing output, so that none ends the run half way.
void leaveEndingSignalsToMainThread();

// Holds back the ending signals in this thread while it lives: one that
// arrives meanwhile takes effect once the last hold alive goes away, and
// ends the run as it would have. Holds may nest.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld(EndingSignalsHeld&&) = delete;
    EndingSignalsHeld& operator=(EndingSignalsHeld&&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Removes `path` if the run is ended by an ending signal while this lives,
// but only if the name still leads to the file open on `file`: a new output
// being filled in place is then not left half written. The signal ends the
// run as it would have.
class RemovalOnSignal {
public:
    RemovalOnSignal(std::string path, int file);
    ~RemovalOnSignal();

    RemovalOnSignal(const RemovalOnSignal&) = delete;
    RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;
    RemovalOnSignal(RemovalOnSignal&&) = delete;
    RemovalOnSignal& operator=(RemovalOnSignal&&) = delete;

private:
    std::string path_;
};

} // namespace platform
