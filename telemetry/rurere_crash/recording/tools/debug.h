// Whether a debugger (any tracer) is attached to the process.
//
// Async-signal-safe: reads "TracerPid:" from /proc/self/status. Any thread
// may call.
#pragma once

// False when the status cannot be read (logged).
bool rurerecrashdebug_isBeingTraced();
