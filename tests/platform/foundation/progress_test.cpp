/*
 * Exercises a progress counter on one thread and on several: the fraction worked out from
 * completed and total units, the change handler and the cancellation handler. In the concurrent
 * test writers add units while readers poll, and the totals are checked after both groups have
 * been joined.
 */
#include "platform/foundation/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using platform::Progress;

TEST(ProgressTest, FractionAndStates) {
  Progress progress;
  EXPECT_TRUE(progress.isIndeterminate());
  EXPECT_EQ(progress.fractionCompleted(), 0.0);
  EXPECT_FALSE(progress.isFinished());
  progress.setTotalUnitCount(200);
  progress.setCompletedUnitCount(50);
  EXPECT_FALSE(progress.isIndeterminate());
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 0.25);
  progress.addCompletedUnits(150);
  EXPECT_TRUE(progress.isFinished());
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 1.0);

  // A total of zero gives the fraction 0.0 rather than 0/0, and doesn't count as finished although
  // no units are left to do.
  Progress empty(0);
  EXPECT_EQ(empty.fractionCompleted(), 0.0);
  EXPECT_FALSE(empty.isFinished());
}

TEST(ProgressTest, ConcurrentUpdatesAndReads) {
  constexpr int kPerWriter = 20000;
  constexpr int kWriters = 2;
  Progress progress(kPerWriter * kWriters);
  std::atomic<int> changes{0};
  progress.setChangeHandler([&](const Progress& p) {
    // Another writer may add units before this read, so a lower bound can be checked but not an
    // exact count.
    EXPECT_GE(p.completedUnitCount(), 1);
    changes.fetch_add(1, std::memory_order_relaxed);
  });

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::int64_t now = progress.completedUnitCount();
        // Units are added and not taken away here, so a reader must not see the count go down.
        EXPECT_GE(now, last);
        last = now;
        const double fraction = progress.fractionCompleted();
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) progress.addCompletedUnits(1);
    });
  }
  for (auto& t : writers) t.join();
  // The readers loop until this is set, so joining them before it would hang.
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(progress.completedUnitCount(), kPerWriter * kWriters);
  EXPECT_TRUE(progress.isFinished());
  // One handler call for each added unit, 20000 * 2 = 40000, so no updates may be merged.
  EXPECT_EQ(changes.load(), kPerWriter * kWriters);
}

TEST(ProgressTest, CancellationHandlerRunsOnce) {
  Progress progress(10);
  int calls = 0;
  progress.setCancellationHandler([&] { ++calls; });
  progress.cancel();
  progress.cancel();
  EXPECT_TRUE(progress.isCancelled());
  EXPECT_EQ(calls, 1);
  // A handler set after the cancellation runs at once.
  progress.setCancellationHandler([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
