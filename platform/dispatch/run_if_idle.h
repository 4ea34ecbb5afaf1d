// A cheaper async() for work that only hands work on to other queues.
#pragma once

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

// For work that only queues work elsewhere (never blocks, never calls code
// that might): runs it at once on the calling thread when `queue` and every
// queue between it and the global queue would let it start now, as sync()'s
// fast path would (a serial queue: nothing running, pending or suspended),
// holding them while it runs; as if a worker had been free to take it the
// moment it was queued, without waking one. Otherwise queue->async(work).
// What the work queues lands in the same order as after async(): nothing
// else could run on `queue` before it. Queues that lead to the main queue,
// and callers that already run for one of the queues, always queue.
void asyncOrRunIfIdle(const QueuePtr& queue, Work work);

}  // namespace platform::dispatch
