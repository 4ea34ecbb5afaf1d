#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/child_process.h"
#include "tests/platform/dispatch/test_support.h"
#include "tests/support/at_scope_exit.h"
#include "tests/support/bounded_wait.h"

namespace platform::dispatch {
namespace {

using testing::ChildEnd;
using testing::kLong;
using testing::useMainQueueInChild;
using testing::useQueuesInChild;
using testing::waitForChild;
using testing::waitForOthersAsleep;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(ForkTest, ChildStartsItsOwnThreads) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a threaded process";
#else
  // Make the parent's pool, watchdog and timer thread exist and sit waiting.
  Group group;
  for (int i = 0; i < 16; ++i) group.async(Queue::global(), [] {});
  Semaphore fired;
  Queue::global()->asyncAfter(1ms, [&] { fired.signal(); });
  ASSERT_TRUE(group.waitFor(kLong));
  ASSERT_TRUE(fired.waitFor(kLong));
  Queue::global()->asyncAfter(kLong, [] {});  // the timer thread waits at the fork
  ASSERT_TRUE(waitForOthersAsleep());

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(useQueuesInChild());
  const ChildEnd end = waitForChild(child, kLong);
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
#endif
}

// The forking thread is the child's main thread, whatever it was in the
// parent, and asked before the fork or not.
TEST(ForkTest, TheForkingThreadIsTheChildsMainThread) {
  ASSERT_TRUE(mainqueue::isMainThread());
  pid_t child = -1;
  bool mainThreadSeen = false;
  std::thread forking([&] {
    mainThreadSeen = mainqueue::isMainThread();
    if (mainThreadSeen) return;
    child = ::fork();
    if (child == 0) ::_exit(mainqueue::isMainThread() ? 0 : 1);
  });
  pexamo::test::joinWithin(forking, kLong);
  ASSERT_FALSE(mainThreadSeen);
  ASSERT_NE(child, -1);
  const ChildEnd end = waitForChild(child, kLong);
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  EXPECT_TRUE(mainqueue::isMainThread());
}

// ---- The child of a busy process --------------------------------------------

// Keeps a block alive as far as the optimiser knows, so that an allocation
// that is never read is still made.
void keep(const void* block) {
  asm volatile("" : : "r"(block) : "memory");
}

// What a busy program's threads do to the allocator: blocks of varied sizes,
// mostly small, each freed a while after it was made.
void allocateUntil(const std::atomic<bool>& stop, unsigned seed) {
  std::array<std::unique_ptr<char[]>, 256> held;
  std::minstd_rand random(seed);
  while (!stop.load(std::memory_order_relaxed)) {
    const auto r = static_cast<std::size_t>(random());
    const std::size_t size = (r & 15) == 0 ? 1 + r % 16384 : 1 + r % 160;
    auto& slot = held[(r >> 8) % held.size()];
    slot.reset(new char[size]);
    slot[0] = static_cast<char>(r);
  }
}

// Work that keeps the layer busy and allocating: each step allocates, then
// hands its successor to the global queue, to the timer thread or to the main
// queue. A step owns what it needs: steps may outlive the test.
struct Churn {
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
};

void churnStep(const std::shared_ptr<Churn>& churn, unsigned n) {
  const std::vector<char> scratch(24 + (n * 37) % 2000, static_cast<char>(n));
  const std::string text(n % 97, 'x');
  keep(scratch.data());
  keep(text.data());
  if (churn->stop.load()) {
    --churn->live;
    return;
  }
  Work next = [churn, n] { churnStep(churn, n + 1); };
  switch (n % 8) {
    case 0:
      Queue::global()->asyncAfter(std::chrono::microseconds(n % 300), std::move(next));
      break;
    case 1:
      Queue::main()->async(std::move(next));
      break;
    default:
      Queue::global()->async(std::move(next));
      break;
  }
}

// What the child of a busy process does with the layer before it exits.
int useLayerInBusyChild() {
  if (!mainqueue::isMainThread()) return 6;
#if defined(PEXAMO_ASAN) || defined(PEXAMO_TSAN)
  // This compiler's address sanitizer does not lock its allocator across
  // fork: in the child of a process whose other threads allocate, anything
  // that allocates may hang by no fault of ours. The thread sanitizer
  // forbids new threads there. The child only exits; a fork handler that
  // allocated would still be caught hanging.
  return 0;
#else
  if (const int failed = useQueuesInChild(5s)) return failed;
  if (const int failed = useMainQueueInChild(5s)) return failed;
  return 0;
#endif
}

// Only async-signal-safe work is sound in the child of a threaded process,
// and the layer's fork handlers run there in every program that links it:
// they must not allocate nor take a lock that a vanished thread could hold.
// The forking thread is a new one each time: its allocator caches are empty,
// so an allocation in a handler would have to take the allocator's shared
// locks, which the busy threads hold now and then.
TEST(ForkTest, ChildOfABusyProcessNeverHangs) {
  constexpr int kAllocators = 3;
  constexpr unsigned kChains = 3;
  constexpr auto kChildLimit = 10s;
  // Forking while other threads run is slow (every page of the parent turns
  // copy-on-write under their feet): on a loaded machine the run stops after
  // a while, but never before kMinForks.
  constexpr int kMaxForks = 200;
  constexpr int kMinForks = 50;
  constexpr auto kForkingTime = 15s;
  // A run that already failed need not wait out every other hang.
  constexpr int kEnoughHangs = 2;

  ASSERT_TRUE(mainqueue::isMainThread());  // registers its fork handler here
  const auto churn = std::make_shared<Churn>();
  std::atomic<bool> stopAllocating{false};
  std::vector<std::thread> allocators;
  const pexamo::test::AtScopeExit release([&] {
    stopAllocating = true;
    pexamo::test::joinAllWithin(allocators, kLong, "the allocating threads");
    churn->stop = true;
    mainqueue::runUntil([churn] { return churn->live.load() == 0; }, kLong);
  });
  for (int i = 0; i < kAllocators; ++i) {
    allocators.emplace_back(allocateUntil, std::cref(stopAllocating), 17u + i);
  }
  churn->live = kChains;
  for (unsigned i = 0; i < kChains; ++i) {
    Queue::global()->async([churn, i] { churnStep(churn, i * 1000); });
  }

  int hangs = 0;
  std::vector<std::string> failures;
  const auto forkingEnds = Clock::now() + kForkingTime;
  int forks = 0;
  for (; forks < kMaxForks && hangs < kEnoughHangs; ++forks) {
    if (forks >= kMinForks && Clock::now() > forkingEnds) break;
    pid_t child = -1;
    // The fork handlers run on this thread: a lock they wait on for ever
    // shows in its stacks.
    std::thread forking([&child] {
      child = ::fork();
      if (child == 0) ::_exit(useLayerInBusyChild());
    });
    pexamo::test::joinWithin(forking, kLong, "the forking thread");
    ASSERT_NE(child, -1);
    // Stacks of the first child that hangs are enough, and cost time.
    const ChildEnd end = waitForChild(
        child, kChildLimit, [] { mainqueue::runFor(1ms); }, hangs == 0);
    if (end.hung) ++hangs;
    if (!end.exitedWith(0)) {
      failures.push_back("fork " + std::to_string(forks) + ": " + end.describe());
    }
  }
  RecordProperty("forks", forks);
  EXPECT_EQ(hangs, 0) << "in " << forks << " forks";
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace platform::dispatch
