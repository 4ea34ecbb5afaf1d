/*
 * Keeps a per-thread stack of the queues whose work is running, innermost last; scope objects push
 * and pop it, runsFor() searches it.
 */
#include "platform/dispatch/detail/thread_context.h"

#include <algorithm>

namespace platform::dispatch::detail {
namespace {

std::vector<Queue*>& stack() {
  thread_local std::vector<Queue*> queues;
  return queues;
}

}  // namespace

const std::vector<Queue*>& currentQueues() {
  return stack();
}

ScopedCurrent::ScopedCurrent(Queue* queue) {
  stack().push_back(queue);
}

ScopedCurrent::~ScopedCurrent() {
  stack().pop_back();
}

ScopedChain::ScopedChain(Queue* const* chain, std::size_t length) : length_(length) {
  auto& queues = stack();
  // Pushed from the root end, so chain[0] becomes the innermost: {A, B} adds B, then A.
  for (std::size_t i = length; i-- > 0;) queues.push_back(chain[i]);
}

ScopedChain::~ScopedChain() {
  auto& queues = stack();
  queues.resize(queues.size() - length_);
}

bool runsFor(const Queue* queue) {
  const auto& queues = stack();
  return std::find(queues.begin(), queues.end(), queue) != queues.end();
}

}  // namespace platform::dispatch::detail
