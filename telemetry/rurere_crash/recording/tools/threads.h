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

// Opens /proc/self/task once, so that a crash with no descriptor left can
// still list the threads (a child of fork() opens its own as it starts).
// Call it at install time, from an ordinary thread.
void rurerecrash_prepare_thread_listing();

// Lists the process's threads (in the kernel's order) into threads, at most
// capacity of them; *total receives how many there are. Returns the count
// stored, or -1 (errno set) when /proc/self/task cannot be read. Uses the
// descriptor prepared at install time when no other listing is using it.
int rurerecrash_list_threads(rurerecrash_thread_t* threads, int capacity, int* total);

// Whether the thread blocks the signal now, from the SigBlk line of its
// status file (read below the prepared task folder when there is one);
// false when it cannot be read. No allocation.
bool rurerecrash_thread_blocks_signal(rurerecrash_thread_t thread, int signal);
