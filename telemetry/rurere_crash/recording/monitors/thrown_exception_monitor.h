// The thrown-exception monitor: every throw in the process passes through
// the program's own __cxa_throw, which keeps the thrower's stack while the
// monitor is enabled; an exception that reaches std::terminate is reported
// with that stack, its type name and a description of the thrown value.
//
// Enabling and disabling run on an ordinary thread. The throw entry runs on
// every throwing thread and writes one shared cursor without a lock (the
// stack kept is that of the last throw). The terminate handler runs on the
// crashing thread.
#pragma once

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"

const RurereCrashMonitorAPI* rurerecrashcm_cppexception_getAPI();

// The calling thread's last throw while the monitor is enabled, for a report of
// an exception caught elsewhere (the application-exception monitor);
// nullptr while it is disabled.
RurereCrashStackCursor* rurerecrashcm_cppexception_throwerStack();
