// The monitor registry: the table of crash detectors, the active mask, and
// the single fatal-event path every monitor funnels into.
//
// The registry's state is a handful of plain process globals. Setting the
// callback and the mask happens on an ordinary thread at start-up; the two
// fatal-path functions run on the crashing thread (or an exception-handler
// thread) with every other thread suspended, and allocate nothing and take
// no lock. Handling and crashed-during-handling are never reset.
#pragma once

#include "telemetry/Sources/RurereCrash/Recording/Monitors/monitor_context.h"

using RurereCrashMonitorEventCallback = void (*)(RurereCrash_MonitorContext* context);

void monitor_set_event_callback(RurereCrashMonitorEventCallback onEvent);
RurereCrashMonitorEventCallback monitor_event_callback();

// Applies the mask to every monitor of the table and stores what is actually
// enabled; bits outside the table are dropped.
void monitor_set_active_monitors(RurereCrashMonitorType monitorTypes);
RurereCrashMonitorType monitor_active_monitors();

// The first call of a monitor's fatal path once the other threads are
// stopped; true when this is a crash during crash handling (every monitor
// is then disabled at once).
bool monitor_notify_fatal_exception_captured(bool isAsyncSafeEnvironment);

// Lets the other monitors add their data, calls the event callback, and then
// disables every monitor so the platform's previous handlers see the crash.
void monitor_handle_exception(RurereCrash_MonitorContext* context);

// The texts of a mask ("MachException", "Signal", ...) for logs; at most one
// name per call.
const char* monitor_type_name(RurereCrashMonitorType type);
