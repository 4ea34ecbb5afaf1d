// Process-wide settings and facts about this process.
//
// SIGPIPE: on Linux, writing to a pipe or socket whose reader has gone kills the
// process with SIGPIPE unless the signal is ignored; the libraries (libcurl,
// WebSocket streams, pipes to child processes) expect a failed write with EPIPE
// instead, as on the platform the design comes from. ignoreSigpipe() sets the
// process-wide disposition of SIGPIPE to "ignore". The URL-session layer calls
// it when it creates a session and the app calls installProcessDefaults() at
// start; both may be called any number of times from any thread (the work is
// done once). A component that installs its own SIGPIPE handler later (a crash
// recorder) replaces this disposition and must not turn SIGPIPE into a crash.
// Note that an ignored signal stays ignored across exec: child processes that
// need the default disposition must restore it before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace platform::system {

// Ignores SIGPIPE in the whole process (see above). Idempotent.
void ignoreSigpipe();

// The process-wide settings the app makes at start: today ignoreSigpipe().
// Idempotent.
void installProcessDefaults();

// Facts about this process. Thread-safe; read on each call.
pid_t processId();
pid_t parentProcessId();

// The process name: the file name the program was started as (argv[0]'s last
// component), else the executable's file name.
std::string processName();

// When this process started, as wall-clock time (start time in /proc/self/stat
// relative to the boot time; clock-tick resolution). The epoch when unreadable.
std::chrono::system_clock::time_point processStartTime();

// True when a debugger (any tracer) is attached: TracerPid in /proc/self/status
// is not 0.
bool isDebuggerAttached();

}  // namespace platform::system
