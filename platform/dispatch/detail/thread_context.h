// What the calling thread is doing, as far as dispatch is concerned: the stack
// of queues it currently runs work for (innermost last). Thread-local; no locks.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::detail {

// The queues the calling thread runs work for, outermost first. A drain of a
// queue running inside the drain of its target pushes both, so the stack holds
// the whole target chain.
const std::vector<Queue*>& currentQueues();

// Pushes a queue on the calling thread's stack for its lifetime.
class ScopedCurrent final {
 public:
  explicit ScopedCurrent(Queue* queue);
  ~ScopedCurrent();
  ScopedCurrent(const ScopedCurrent&) = delete;
  ScopedCurrent& operator=(const ScopedCurrent&) = delete;
};

// Pushes a target chain, given innermost first, for its lifetime: the
// innermost queue ends on top.
class ScopedChain final {
 public:
  ScopedChain(Queue* const* chain, std::size_t length);
  ~ScopedChain();
  ScopedChain(const ScopedChain&) = delete;
  ScopedChain& operator=(const ScopedChain&) = delete;

 private:
  std::size_t length_;
};

bool runsFor(const Queue* queue);

// Work that throws ends the process, as it would on the platform we replace.
inline void runNoexcept(const Work& work) noexcept {
  work();
}

}  // namespace platform::dispatch::detail
