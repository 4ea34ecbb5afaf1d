#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

TEST(PumpMainQueueUntil, RunsMainQueueWorkUntilTheConditionHolds) {
  bool ranOnMain = false;
  std::atomic<bool> done = false;
  std::thread poster([&] {
    platform::dispatch::Queue::main()->async([&] {
      ranOnMain = platform::dispatch::mainqueue::isMainThread();
      done = true;
    });
  });
  EXPECT_TRUE(pumpMainQueueUntil([&] { return done.load(); }, 30s));
  poster.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_FALSE(pumpMainQueueUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace pexamo::test
