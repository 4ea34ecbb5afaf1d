/*
 * Picks the queue runOn() returns its caller to; null means resuming on the thread that ran fn.
 */
#include "platform/concurrency/queue_hop.h"

namespace platform::concurrency::detail {

dispatch::QueuePtr callerQueue() {
  if (dispatch::QueuePtr current = dispatch::Queue::current()) return current;
  if (dispatch::mainqueue::isMainThread()) return dispatch::Queue::main();
  return nullptr;
}

}  // namespace platform::concurrency::detail
