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
//
// Thread-safe; enabling is one atomic store.
#pragma once

#include <cstddef>

void rurerecrash_enable_thread_signal_stacks();
bool rurerecrash_thread_signal_stacks_enabled();

// Gives the calling thread an alternate signal stack unless it has one;
// true when this call installed it (the caller then ends it with
// rurerecrash_release_thread_signal_stack before the thread ends). For
// thread pools that start their workers some other way.
bool rurerecrash_adopt_thread_signal_stack();
void rurerecrash_release_thread_signal_stack();

// The usable size of each stack.
constexpr std::size_t kRurereCrashThreadSignalStackSize = 128 * 1024;
