#include "bench/dispatch/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

namespace pexamo::bench {

long allocationCount() {
  return gAllocations.load(std::memory_order_relaxed);
}

}  // namespace pexamo::bench

// The replaceable global forms; the others (arrays, nothrow, aligned) reach
// these or are not used on the measured paths.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
