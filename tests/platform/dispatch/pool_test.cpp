#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "tests/platform/dispatch/test_support.h"

namespace platform::dispatch {
namespace {

using testing::eventually;
using testing::kLong;

constexpr int kBlockers = 64;

// Fills the global queue with work that blocks until a later item releases it;
// `block` is how each blocker waits. The later item must get a thread.
void expectLaterWorkRuns(const std::function<void(const std::shared_future<void>&)>& block,
                         int blockers) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  Group group;
  for (int i = 0; i < blockers; ++i) {
    group.async(Queue::global(), [&block, released] { block(released); });
  }
  group.async(Queue::global(), [&release] { release.set_value(); });
  ASSERT_TRUE(group.waitFor(kLong));
}

TEST(GlobalQueueTest, WorkBlockedOnOurSemaphoreDoesNotStarveLaterWork) {
  const Semaphore semaphore;
  Group group;
  for (int i = 0; i < kBlockers; ++i) group.async(Queue::global(), [&] { semaphore.wait(); });
  group.async(Queue::global(), [&] {
    for (int i = 0; i < kBlockers; ++i) semaphore.signal();
  });
  EXPECT_TRUE(group.waitFor(kLong));
}

TEST(GlobalQueueTest, WorkBlockedOnSyncDoesNotStarveLaterWork) {
  // Each blocker waits in sync for a serial queue whose first item waits for
  // the last global item.
  const auto serial = Queue::makeSerial("held");
  const Semaphore gate;
  serial->async([&] { gate.wait(); });
  Group group;
  for (int i = 0; i < kBlockers; ++i) {
    group.async(Queue::global(), [&] { serial->sync([] {}); });
  }
  group.async(Queue::global(), [&] { gate.signal(); });
  EXPECT_TRUE(group.waitFor(kLong));
}

TEST(GlobalQueueTest, WorkInBlockingScopeDoesNotStarveLaterWork) {
  expectLaterWorkRuns(
      [](const std::shared_future<void>& released) {
        const BlockingScope blocking;
        released.wait();
      },
      kBlockers);
}

TEST(GlobalQueueTest, WatchdogAddsWorkersWhenForeignWaitsBlockThePool) {
  // Nothing tells the pool about these waits; only the watchdog sees that the
  // pending work makes no progress.
  expectLaterWorkRuns([](const std::shared_future<void>& released) { released.wait(); }, 16);
}

int workerThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "dispatch-worker") ++count;
  }
  return count;
}

TEST(GlobalQueueTest, IdleWorkersBeyondAFewExitAndThoseLeftStillTakeWork) {
  // Blocked work makes the pool grow, a worker per blocker.
  constexpr int kHeld = 12;
  const Semaphore release;
  Group held;
  for (int i = 0; i < kHeld; ++i) held.async(Queue::global(), [&] { release.wait(); });
  ASSERT_TRUE(eventually([] { return workerThreads() >= kHeld; }));
  for (int i = 0; i < kHeld; ++i) release.signal();
  ASSERT_TRUE(held.waitFor(kLong));
  // Seconds without work: the workers beyond the warm ones leave.
  EXPECT_TRUE(eventually([] { return workerThreads() <= 4; }));
  // The warm ones slept that long and still wake for new work.
  std::atomic<int> ran{0};
  Group later;
  for (int i = 0; i < 8; ++i) later.async(Queue::global(), [&] { ++ran; });
  ASSERT_TRUE(later.waitFor(kLong));
  EXPECT_EQ(ran.load(), 8);
}

TEST(GlobalQueueTest, WorkersAreNamed) {
  const std::string name = [] {
    std::promise<std::string> result;
    Queue::global()->async([&] {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      result.set_value(buffer);
    });
    return result.get_future().get();
  }();
  EXPECT_EQ(name, "dispatch-worker");
}

}  // namespace
}  // namespace platform::dispatch
