// The monitor registry: the table of crash detectors, the active mask, and
// the single fatal-event path every monitor funnels into.
//
// The registry's state is a handful of plain process globals. Setting the
// callback and the mask happens on an ordinary thread at start-up; the two
// fatal-path functions run on the crashing thread (or an exception-handler
// thread) with every other thread suspended, and allocate nothing and take
// no lock. Handling and crashed-during-handling last until the owner leaves
// the fatal path.
#pragma once

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"

using RurereCrashMonitorEventCallback = void (*)(RurereCrash_MonitorContext* context);

void monitor_set_event_callback(RurereCrashMonitorEventCallback onEvent);
RurereCrashMonitorEventCallback monitor_event_callback();

// Applies the mask to every monitor of the table and stores what is actually
// enabled; bits outside the table are dropped.
void monitor_set_active_monitors(RurereCrashMonitorType monitorTypes);
RurereCrashMonitorType monitor_active_monitors();

// Who may take the fatal path. The first thread to enter owns it; a fault of
// the owner while it is inside is a crash during crash handling. Any other
// thread that enters meanwhile is held here: it waits until the owner has
// left (and handed the event on), then a little longer for the process to
// end, and returns monitor_fatal_path_waited: it must then not write, only
// hand its own signal on. Async-signal-safe; call it before stopping the
// other threads.
enum MonitorFatalPathRole {
  monitor_fatal_path_owner,
  monitor_fatal_path_recrash,
  monitor_fatal_path_waited,
};
MonitorFatalPathRole monitor_enter_fatal_path();
// A helper thread that writes the report for the thread that faulted takes
// the ownership over, so that its own fault counts as a recrash.
void monitor_take_over_fatal_path();
// The owner is done and about to hand the event to the previous handlers:
// the path is free again and the waiting threads are released. A process
// that survives the event (a previous handler mended the fault) reports its
// next crash as a first one. Called once by the owner, not by a recrash.
void monitor_leave_fatal_path();

// The first call of a monitor's fatal path once the other threads are
// stopped; true when this is a crash during crash handling (every monitor
// but the app state's is then disabled at once; the app state's stays on
// until the event has been handed on, so that the crash is marked however
// early the first handling failed).
bool monitor_notify_fatal_exception_captured(bool isAsyncSafeEnvironment);

// Lets the other monitors add their data, calls the event callback, and then
// disables every monitor so the platform's previous handlers see the crash.
void monitor_handle_exception(RurereCrash_MonitorContext* context);

// The texts of a mask ("MachException", "Signal", ...) for logs; at most one
// name per call.
const char* monitor_type_name(RurereCrashMonitorType type);
