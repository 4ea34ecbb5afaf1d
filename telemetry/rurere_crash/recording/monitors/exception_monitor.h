// The exception monitor: hardware faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP) are taken by a small first-stage handler on the faulting thread,
// which parks that thread and hands the fault to one of two
// exception-handler threads, "RurereCrash Exception Handler (Primary)" and
// "(Secondary)" (their kernel names are cut to 15 characters). The handler
// thread stops the other threads, records the faulting thread from the
// saved signal context and hands the event to the registry; then the
// faulting thread passes the fault on to the previous handlers.
//
// Enabling and disabling run on an ordinary thread. The first stage and the
// handler threads allocate nothing and take no lock; they meet on futexes.
// Each handler thread serves one fault.
#pragma once

#include <signal.h>

#include <cstdint>

#include "telemetry/rurere_crash/recording/monitors/monitor_context.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

constexpr int EXC_BAD_ACCESS = 1;
constexpr int EXC_BAD_INSTRUCTION = 2;
constexpr int EXC_ARITHMETIC = 3;
constexpr int EXC_EMULATION = 4;
constexpr int EXC_SOFTWARE = 5;
constexpr int EXC_BREAKPOINT = 6;
constexpr int EXC_CRASH = 10;

constexpr std::int64_t KERN_INVALID_ADDRESS = 1;
constexpr std::int64_t KERN_PROTECTION_FAILURE = 2;

// Null for types and codes without a name.
const char* mach_exception_name(std::int64_t exceptionType);
const char* kernel_return_code_name(std::int64_t returnCode);

// The signal an exception stands for; 0 when none does.
int mach_signal_for_exception(int exceptionType, std::int64_t code);
// The exception type a signal stands for (0 when none).
int mach_exception_type_for_signal(int signal);

// True for the two exception-handler threads.
bool mach_is_reserved_thread(rurerecrash_thread_t thread);

// Ends and joins the two exception-handler threads while the monitor is
// disabled (the next enable starts them again); nothing while a fault is
// being handled. On an ordinary thread, never a handler thread.
void mach_exception_stop_threads();

// True when the action installed for the signal is this monitor's first
// stage, disabled, in front of the default action: raising the signal then
// ends the process without running any code of it but the hand-on.
// Async-signal-safe.
bool mach_exception_hands_on_to_default(int signal);

// When `action` is this monitor's first stage, disabled and no longer
// installed (the signal monitor saved it as the action before its own),
// replaces it with the action the first stage put back: the one a signal
// is handed on to. Async-signal-safe.
void mach_exception_resolve_previous_action(int signal, struct sigaction* action);

const RurereCrashMonitorAPI* rurerecrashcm_machexception_getAPI();
