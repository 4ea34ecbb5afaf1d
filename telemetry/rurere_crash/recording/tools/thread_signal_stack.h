// Alternate signal stacks for the threads of the process, so that a stack
// overflow on any of them still runs the crash handler.
//
// The recorder's object defines pthread_create, which the executable and
// every shared library bind to (the recorder's library always links this
// object). Once enabled, each thread created through it runs with a stack of
// its own for signal handlers, unless it already has one (a sanitizer's, for
// example, which is left alone); the stack is disabled and unmapped when the
// thread ends, by return, pthread_exit or cancellation. Creation is forwarded
// to the next definition (dlsym RTLD_NEXT), so a sanitizer's interceptor
// still runs. Threads that existed before enabling keep what they have.
// Once disabled, creation is a plain forward again; threads that got a
// stack keep it until they end.
//
// Thread-safe; enabling is one atomic store.
#pragma once

#include <cstddef>

void rurerecrash_enable_thread_signal_stacks();
void rurerecrash_disable_thread_signal_stacks();
bool rurerecrash_thread_signal_stacks_enabled();

// Gives the calling thread an alternate signal stack unless it has one;
// true when this call installed it (the caller then ends it with
// rurerecrash_release_thread_signal_stack before the thread ends). For
// thread pools that start their workers some other way.
bool rurerecrash_adopt_thread_signal_stack();
void rurerecrash_release_thread_signal_stack();

// The usable size of each stack.
constexpr std::size_t kRurereCrashThreadSignalStackSize = 128 * 1024;

// For the thread that enables the recorder's fault handlers: a stack for
// them when the thread has none (the recorder's static one, or a mapping of
// the thread's own when the static one still serves another thread), and
// taking back at disabling only a stack given here to the calling thread
// that is still installed and not in use. A stack the thread had, or one
// installed over ours since, is never replaced or taken away. Called from
// the monitor registry (withdraw also on the fatal path, where it does
// nothing while the thread runs on an alternate stack).
void rurerecrash_provide_signal_stack();
void rurerecrash_withdraw_signal_stack();
