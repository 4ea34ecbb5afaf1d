// The cached thread list: a background thread ("RurereCrash Cached Data
// Monitor", cut to the 15 characters the kernel keeps) lists the process's
// threads and their names now and then, so that the fatal path can name a
// thread that could not stop without listing /proc itself. The list can be
// a minute old: a report names a stopped thread by what it read for itself
// as it parked, and the crashed thread by a live read, before this list.
//
// init and close may be called from any thread, not from a signal handler.
// freeze, unfreeze, getThreadName and getQueueName are async-signal-safe (no
// allocation, no locks). A list that a reader may hold is never freed while
// the cache is frozen: readers freeze first, read, then unfreeze.
#pragma once

#include "telemetry/rurere_crash/recording/tools/threads.h"

// Starts the refresh thread (a second call while it runs does nothing). The
// list is refreshed at once, every second for the first four seconds, then
// every pollingIntervalInSeconds.
void rurerecrashccd_init(int pollingIntervalInSeconds);
// Stops and joins the refresh thread; init may start it again.
void rurerecrashccd_close();

void rurerecrashccd_freeze();
void rurerecrashccd_unfreeze();

// The name a thread had at the last refresh, or null; valid until unfreeze.
const char* rurerecrashccd_getThreadName(rurerecrash_thread_t thread);
// Queue names are not collected on this system: always null.
const char* rurerecrashccd_getQueueName(rurerecrash_thread_t thread);

// The refresh thread's ID (0 when not running), so that it can be left out
// of thread suspension.
rurerecrash_thread_t rurerecrashccd_monitorThread();
// How many refreshes have completed since the process started.
unsigned rurerecrashccd_refreshCount();
