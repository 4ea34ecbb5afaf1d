// Thread helpers of the crash recorder. A thread is named by its kernel
// thread ID (what /proc/self/task lists).
//
// Async-signal-safe: gettid(2) and reads of /proc; no allocation, no locks.
// Any thread may call.
#pragma once

#include <sys/types.h>

#include <cstddef>

using rurerecrash_thread_t = pid_t;

// The calling thread's kernel thread ID.
rurerecrash_thread_t current_mach_thread();

// The thread's name (at most 15 characters on this system) into buffer;
// false when the thread is gone or the buffer is too small for any text.
bool mach_thread_name(rurerecrash_thread_t thread, char* buffer, std::size_t bufferLength);
