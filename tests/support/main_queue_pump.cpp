// Kept apart from wait.cpp: a test binary that never pumps the main queue does
// not pull the dispatch library in through this file.
#include "platform/dispatch/dispatch.h"
#include "tests/support/wait.h"

namespace pexamo::test {

bool pumpMainQueueUntil(const std::function<bool()>& done,
                        std::chrono::steady_clock::duration timeout) {
  return platform::dispatch::mainqueue::runUntil(done, timeout);
}

}  // namespace pexamo::test
