#pragma once
// SIGINT and SIGTERM for the running operation: one watcher thread takes
// both signals, lets the operation that registered last log and clean up,
// removes the temporaries the process was writing and the lock files its runs
// made in the folders they change, and then ends the process
// the way the signal would have.
#include <functional>

namespace kavrin {

// Makes `onStop` the handler of the operation `owner`, replacing the one
// registered before. The first call blocks both signals in the calling
// thread (threads started later inherit that) and starts the watcher.
void setStopHandler(const void* owner, std::function<void()> onStop);

// Forgets the handler when `owner` registered the current one. An owner
// calls this before it goes away, so a stop never reaches a destroyed object.
void clearStopHandler(const void* owner);

}  // namespace kavrin
