/*
 * Ties beginBlocked() and endBlocked() to a scope, pairing them even when an exception leaves it.
 */
#include "platform/dispatch/detail/worker_pool.h"
#include "platform/dispatch/dispatch.h"

namespace platform::dispatch {

BlockingScope::BlockingScope() {
  detail::beginBlocked();
}

BlockingScope::~BlockingScope() {
  detail::endBlocked();
}

}  // namespace platform::dispatch
