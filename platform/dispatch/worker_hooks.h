// Preparation for the global queue's worker threads, for a library that
// equips threads (the crash recorder gives each an alternate signal stack).
#pragma once

namespace platform::dispatch {

// Once set, every worker calls `prepare` before its next job, including
// workers that started before the call, and `release` when it ends if its
// `prepare` returned true. Set once, from any thread; the functions must stay
// valid for the life of the process.
void setWorkerThreadHooks(bool (*prepare)(), void (*release)());

}  // namespace platform::dispatch
