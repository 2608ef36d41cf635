#pragma once
// SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped ssh link) for
// the running operation: one watcher thread takes the three signals, lets
// the operation that registered last log and clean up, removes the
// temporaries the process was writing and the lock files its runs made in
// the folders they change, and then ends the process the way the signal
// would have.
#include <functional>

namespace kavrin {

// Blocks the signals in the calling thread and starts the watcher; again,
// it does nothing. A program calls it first thing in main, before any thread
// starts: every thread inherits the blocked mask, so the watcher takes every
// stop whatever the program inherited. A signal the program was started with
// ignored (SIGINT in a script's background job) is taken as well: a stop
// always ends the run the same way, cleaned up. SIGHUP alone is left as it
// was where it was ignored: a run started with nohup outlives its terminal.
void takeStopSignals();

// Called by a program's main right before it returns: where a stop was
// taken (or is waiting for the watcher), it never returns, so the process
// ends by the signal after the stop's clean-up and not with the run's own
// exit code halfway through it; otherwise a stop that comes later is let be.
void awaitStopInProgress();

// In a child process between fork and exec: gives back the signal mask the
// program started with, so that the program the child runs takes SIGINT,
// SIGTERM and SIGHUP as usual. Async-signal-safe.
void restoreStartSignalMask();

// Makes `onStop` the handler of the operation `owner`, replacing the one
// registered before. Takes the stop signals first (takeStopSignals) where the
// program has not: only threads started after that block them.
void setStopHandler(const void* owner, std::function<void()> onStop);

// Forgets the handler when `owner` registered the current one. An owner
// calls this before it goes away, so a stop never reaches a destroyed object.
void clearStopHandler(const void* owner);

// Makes `step` a last step of a stop for `owner` (one per owner, replacing
// the one it set before): it runs after the handler and the removal of the
// temporaries and lock files, right before the process ends, when the run's
// threads have had their stop. Does not take the stop signals; a program
// that never does runs no step. The owner clears it before it goes away.
void setLastStopStep(const void* owner, std::function<void()> step);
void clearLastStopStep(const void* owner);

}  // namespace kavrin
