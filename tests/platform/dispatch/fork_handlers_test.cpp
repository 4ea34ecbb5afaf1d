// The layer's fork handlers run in the child of every program that links it
// and forks. Only the forking thread exists there: the allocator's locks (a
// sanitizer's too) may be held by threads that are gone, so a child handler
// that allocates can hang the child for ever. This binary replaces operator
// new to count what the forking thread allocates from its call of fork() to
// the return in the child, which is where the handlers run. And a handler
// that is registered while another thread forks does not run in that child:
// the layer's must exist before any fork can begin.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/child_process.h"
#include "tests/platform/dispatch/test_support.h"

namespace {

thread_local bool tCounting = false;
thread_local unsigned tAllocations = 0;

void* allocate(std::size_t size) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
// Where an optimised build inlines these into a caller of operator new, GCC
// sees free() on what new returned and warns; here both sides are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace platform::dispatch {
namespace {

using testing::ChildEnd;
using testing::kLong;
using testing::useMainQueueInChild;
using testing::useQueuesInChild;
using testing::waitForChild;
using testing::waitForOthersAsleep;
using std::chrono_literals::operator""ms;

#if !defined(PEXAMO_TSAN)
// Armed by the test below for one fork; runs in that fork's prepare phase.
std::atomic<bool> gUseLayerWhileForking{false};

// Uses every part of the layer on another thread while the caller is inside
// fork(), then waits until every other thread sleeps (the child allocates:
// see waitForOthersAsleep).
void useLayerWhileForking() {
  if (!gUseLayerWhileForking.exchange(false)) return;
  std::thread([] {
    Queue::global()->async([] {});
    Queue::global()->asyncAfter(kLong, [] {});
    Queue::main()->async([] {});
    (void)mainqueue::isMainThread();
  }).join();
  (void)waitForOthersAsleep();
}
#endif

// Defined first: in a run of the whole binary in one process it must still
// be the layer's first use.
TEST(ForkHandlersTest, ALayerFirstUsedDuringAForkWorksInTheChild) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a threaded process";
#else
  // Registered before this process used the layer in any way: the layer's
  // handlers come later unless it made them while the program loaded.
  ASSERT_EQ(::pthread_atfork(useLayerWhileForking, nullptr, nullptr), 0);
  gUseLayerWhileForking = true;
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (const int failed = useQueuesInChild()) ::_exit(failed);
    ::_exit(useMainQueueInChild());
  }
  const ChildEnd end = waitForChild(child, kLong + kLong);
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
#endif
}

// Forks from the calling thread. The child exits at once with the number of
// operator new calls its thread made from the call of fork() on (at most 100).
pid_t forkCountingAllocations() {
  tAllocations = 0;
  tCounting = true;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(static_cast<int>(std::min(tAllocations, 100u)));
  tCounting = false;
  return child;
}

// Brings up every part of the layer that has fork handlers, and leaves each
// one waiting: the pool's workers and watchdog, the timer thread (with a
// deadline pending), the main loop and the main-thread check.
void bringUpEveryPart() {
  Group group;
  for (int i = 0; i < 8; ++i) group.async(Queue::global(), [] {});
  ASSERT_TRUE(group.waitFor(kLong));
  Semaphore fired;
  Queue::global()->asyncAfter(1ms, [fired] { fired.signal(); });
  ASSERT_TRUE(fired.waitFor(kLong));
  Queue::global()->asyncAfter(kLong, [] {});
  const auto ran = std::make_shared<std::atomic<bool>>(false);
  Queue::main()->async([ran] { *ran = true; });
  ASSERT_TRUE(mainqueue::runUntil([ran] { return ran->load(); }, kLong));
  ASSERT_TRUE(mainqueue::isMainThread());
}

struct ForkingThread {
  const char* name;
  // Forks with forkCountingAllocations() and returns the child, or -1.
  std::function<pid_t()> fork;
};

TEST(ForkHandlersTest, AllocateNothingInTheChild) {
  ASSERT_NO_FATAL_FAILURE(bringUpEveryPart());
  const ForkingThread threads[] = {
      {"the main thread", [] { return forkCountingAllocations(); }},
      {"a thread of the program's own",
       [] {
         pid_t child = -1;
         std::thread([&child] { child = forkCountingAllocations(); }).join();
         return child;
       }},
      {"a thread of its own while the main thread sleeps in runUntil",
       [] {
         const auto child = std::make_shared<std::atomic<pid_t>>(0);
         std::thread forker([child] { *child = forkCountingAllocations(); });
         mainqueue::runUntil([child] { return child->load() != 0; }, kLong);
         forker.join();
         return child->load();
       }},
      {"a worker of the global queue",
       [] {
         const auto child = std::make_shared<std::atomic<pid_t>>(-1);
         Semaphore done;
         Queue::global()->async([child, done] {
           *child = forkCountingAllocations();
           done.signal();
         });
         return done.waitFor(kLong) ? child->load() : -1;
       }},
  };
  for (const auto& thread : threads) {
    SCOPED_TRACE(thread.name);
    const pid_t child = thread.fork();
    ASSERT_GT(child, 0);
    const ChildEnd end = waitForChild(child, kLong);
    EXPECT_TRUE(end.exitedWith(0))
        << end.describe() << " (an exit code is the count of allocations in the child)";
  }
}

}  // namespace
}  // namespace platform::dispatch
