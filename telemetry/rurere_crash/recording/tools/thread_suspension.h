// Stopping every other thread of the process during a crash, and reading
// their registers while they are stopped.
//
// One real-time signal is sent to each thread with tgkill: the one the host
// named, or one chosen at install time among those nobody handles yet that
// the installing thread does not block (above the ones glibc keeps for
// itself, from the top down). Its handler saves the thread's registers in a
// static slot, marks it parked and waits on a futex until the environment
// is resumed. Before each use the handler is checked to be still installed;
// once it is not, parking stops for good (one logged error) and the signal,
// someone else's now, is never sent again. Threads that block the signal
// are not signalled (they would never park); a thread that parks too late
// is waited for a bounded time and left out of the suspended list.
//
// rurerecrashmc_install_thread_suspension installs the handler: call it once
// from an ordinary thread. Everything else is async-signal-safe (no
// allocation, no locks, only system calls on static memory). The whole
// process is suspended by one caller at a time: a crash's suspension comes
// before a capture's (see below); the samplers' suspensions run beside
// them.
#pragma once

#include <cstddef>

#include "telemetry/rurere_crash/recording/tools/machine_context.h"

constexpr int RURERECRASH_MAX_SUSPENDED_THREADS = 512;

// The host's choice of the signal (a real-time one), made before
// installation; 0 lets installation choose. False (logged) for a signal
// that is not real-time, or when another signal is installed already.
bool rurerecrashmc_name_suspension_signal(int signal);
// Chooses the signal and installs its handler; false (logged) when no
// real-time signal is free, or the named one has a handler. Installing
// twice keeps the first signal.
bool rurerecrashmc_install_thread_suspension();
// The chosen signal, 0 before installation and once its handler was found
// replaced. The thread inspector and the profiler share it.
int rurerecrashmc_suspension_signal();
// Whether the last environment suspension left the thread out because it
// blocks the signal.
bool rurerecrashmc_thread_blocks_suspension(rurerecrash_thread_t thread);

// Threads that are never suspended (the recorder's exception-handler
// threads); at most 8, replacing the previous set.
void rurerecrashmc_set_reserved_threads(const rurerecrash_thread_t* threads, int count);
bool rurerecrashmc_is_reserved_thread(rurerecrash_thread_t thread);

// Suspends every thread but the calling and the reserved ones, for a crash.
// `threads` needs room for RURERECRASH_MAX_SUSPENDED_THREADS entries and
// receives the threads that parked. While a capture holds the process
// suspended, this waits for it to resume (a second at most; then it takes
// the capture's threads over, as it does at once when the caller is the
// capture's own thread). The same thread resumes, also when none parked.
void rurerecrashmc_suspendEnvironment(rurerecrash_thread_t* threads, int* count);
// The same for a capture of the threads' stacks (an application hang, say),
// but when the process has more than maxThreads other threads it suspends
// nothing and reports a count of 0. It also gives up (count 0) while a
// crash suspends the process or waits to, or while another capture holds
// it for more than a second. With a count above 0 the same thread resumes;
// after a crash took its threads over that resume lets none go.
void rurerecrashmc_suspendEnvironment_upToMaxSupportedThreads(rurerecrash_thread_t* threads,
                                                              int* count, int maxThreads);
// Lets the threads the calling thread suspended run again.
void rurerecrashmc_resumeEnvironment(const rurerecrash_thread_t* threads, int count);

// The registers a parked thread saved; false when the thread is not parked.
bool rurerecrashmc_suspended_thread_state(rurerecrash_thread_t thread, RurereCrashCPUState* state);
// The name a parked thread read for itself while parking (cut to fit the
// buffer); false when the thread is not parked or could not read it.
bool rurerecrashmc_suspended_thread_name(rurerecrash_thread_t thread, char* buffer,
                                         std::size_t bufferLength);

// Parks one thread at a time for a sampler, beside (never instead of) the
// environment suspension above: both share the signal, and a thread asked
// for by both parks for each in turn. Only one caller may sample at a time
// (the sampling thread). The caller keeps the suspension signal blocked
// from before rurerecrashmc_suspend_one_thread until after
// rurerecrashmc_resume_one_thread, so that a crash-time suspension parks the
// caller only once its thread runs again. On success the thread's registers
// are in *state and the thread stays parked until resumed; false when it did
// not park within timeoutNanoseconds (it blocks the signal, or ended). A
// thread whose handler began to park by then gets as long again to finish;
// if it still has not, false as well, and it leaves as soon as it has (no
// resume is needed), while later calls return false at once until then.
bool rurerecrashmc_suspend_one_thread(rurerecrash_thread_t thread, RurereCrashCPUState* state,
                                      long timeoutNanoseconds);
// Lets the thread parked by rurerecrashmc_suspend_one_thread run again.
void rurerecrashmc_resume_one_thread();

// Parks several threads at once for a sampler, beside the suspensions above
// and under the same rules as rurerecrashmc_suspend_one_thread (one sampler
// at a time; the caller keeps the suspension signal blocked until it
// resumes). Every thread is signalled before any is waited for, and the
// wait ends when all have parked or after timeoutNanoseconds in all; a
// thread whose handler began to park by then gets as long again to finish,
// and is left out if it has not (it leaves as soon as it has, and its index
// is not asked again until then).
// parked[i] tells whether threads[i] parked; the count of parked threads is
// returned. At most RURERECRASH_MAX_SAMPLED_TOGETHER threads (the rest are
// not asked). Parked threads stay parked until
// rurerecrashmc_resume_threads_together, which the caller must call after
// every suspension, also when nothing parked.
constexpr int RURERECRASH_MAX_SAMPLED_TOGETHER = 64;
int rurerecrashmc_suspend_threads_together(const rurerecrash_thread_t* threads, int count,
                                           bool* parked, long timeoutNanoseconds);
// The registers of the index-th thread of the current group; false when it
// did not park.
bool rurerecrashmc_group_thread_state(int index, RurereCrashCPUState* state);
void rurerecrashmc_resume_threads_together();

// Points inside a sampler's suspension where a test program may step in to
// force the interleavings the waits must survive. Programs leave the symbol
// undefined (it is weak): it then resolves to null and nothing is called.
enum RurereCrashSuspensionStep : int {
  // In the handler: the request is claimed, the registers not yet saved.
  RurereCrashSuspensionStepHandlerClaimed = 1,
  // In the handler: counted in, about to park.
  RurereCrashSuspensionStepHandlerCountedIn = 2,
  // In the suspender: a claimed request's handler has not counted in yet,
  // and the suspender is about to wait for it.
  RurereCrashSuspensionStepBeforeLateWait = 3,
};
extern "C" void rurerecrashmc_suspension_step(int step) __attribute__((weak));
