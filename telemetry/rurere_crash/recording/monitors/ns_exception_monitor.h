// The application-exception monitor. This system has no object runtime with
// an uncaught-exception hook; its stand-in is the application object, which
// hands a C++ exception that escaped an event handler to the process's
// uncaught-exception handler (rurerecrash_uncaught_exception_handler). While
// the monitor is enabled that handler is the monitor's own: it reports the
// exception as a fatal crash (its type name, its description and the
// thrower's stack when the thrown-exception monitor kept it), then calls the
// handler that was published before. The application then lets the
// exception go on as it would have (normally to std::terminate; the monitors
// are off after a report, so it is reported once). The handler takes the
// fatal path as the other monitors do (monitor_enter_fatal_path): one crash
// of the process is reported, and a thread that faults meanwhile waits.
//
// Enabling and disabling run on an ordinary thread; the handler runs on the
// thread whose event handler threw.
#pragma once

#include <exception>

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"

const RurereCrashMonitorAPI* rurerecrashcm_nsexception_getAPI();

using RurereCrashUncaughtExceptionHandler = void (*)(const std::exception_ptr& exception);

// The process's uncaught-exception handler; nullptr when none is published.
RurereCrashUncaughtExceptionHandler rurerecrash_uncaught_exception_handler();
void rurerecrash_set_uncaught_exception_handler(RurereCrashUncaughtExceptionHandler handler);
