// Preparation for the global queue's worker threads, for a library that
// equips threads (the crash recorder gives each an alternate signal stack),
// and their end, for a library that leaves no thread behind when it closes.
#pragma once

namespace platform::dispatch {

// Once set, every worker calls `prepare` before its next job, including
// workers that started before the call, and `release` when it ends if its
// `prepare` returned true. Set from any thread; the functions must stay valid
// for the life of the process. A null `prepare` prepares no further worker
// (workers prepared before still call `release` when they end).
void setWorkerThreadHooks(bool (*prepare)(), void (*release)());

// Ends the threads of the queues that have nothing to do: the global queue's
// idle workers, its watchdog when no work waits, and the timer thread when no
// deadline is pending. Returns once they have ended their work (their last
// steps, the thread's own exit, may follow). Later work starts threads anew.
// From any thread.
void releaseIdleThreads();

}  // namespace platform::dispatch
