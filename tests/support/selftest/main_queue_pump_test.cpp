#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

TEST(PumpMainQueueUntil, RunsMainQueueWorkUntilTheConditionHolds) {
  // Shared with the block: when the pump gives up, the block stays on the
  // process-wide main queue and may run in a later test's pump.
  struct State {
    std::atomic<bool> ranOnMain = false;
    std::atomic<bool> done = false;
  };
  const auto state = std::make_shared<State>();
  std::thread poster([state] {
    platform::dispatch::Queue::main()->async([state] {
      state->ranOnMain = platform::dispatch::mainqueue::isMainThread();
      state->done = true;
    });
  });
  EXPECT_TRUE(pumpMainQueueUntil([&] { return state->done.load(); }, 30s));
  poster.join();
  EXPECT_TRUE(state->ranOnMain);
  EXPECT_FALSE(pumpMainQueueUntil([] { return false; }, 20ms));
}

}  // namespace
}  // namespace pexamo::test
