#include "platform/dispatch/detail/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace platform::dispatch::detail {
namespace {

// The queues keep their entries in a Ring: whatever the mix of adds and
// takes, it must hand them back as a deque would, across growth (also while
// its contents wrap around the end of the storage) and after it gave its
// storage back.
TEST(RingTest, KeepsFirstInFirstOutOrderThroughGrowthWrapAndShrink) {
  struct Case {
    const char* name;
    int operations;
    int addPercent;  // chance that an operation adds rather than takes
  };
  const Case cases[] = {
      {"mostly adding (grows while wrapped)", 5000, 70},
      {"balanced (cycles within its capacity)", 5000, 50},
      {"long run, storage given back when it empties", 20000, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(42);
    Ring<std::unique_ptr<int>> ring;
    std::deque<int> expected;
    int next = 0;
    for (int i = 0; i < c.operations; ++i) {
      const bool add = expected.empty() || static_cast<int>(random() % 100) < c.addPercent;
      if (add) {
        ring.push_back(std::make_unique<int>(next));
        expected.push_back(next++);
      } else {
        ASSERT_EQ(*ring.front(), expected.front());
        const std::unique_ptr<int> taken = ring.take_front();
        ASSERT_NE(taken, nullptr);
        ASSERT_EQ(*taken, expected.front());
        expected.pop_front();
      }
      ASSERT_EQ(ring.size(), expected.size());
      ASSERT_EQ(ring.empty(), expected.empty());
    }
    while (!expected.empty()) {
      ASSERT_EQ(*ring.take_front(), expected.front());
      expected.pop_front();
    }
    EXPECT_TRUE(ring.empty());
    // Usable again after it emptied.
    ring.push_back(std::make_unique<int>(7));
    EXPECT_EQ(*ring.take_front(), 7);
  }
}

TEST(RingTest, TakingReleasesTheElementAtOnce) {
  Ring<std::shared_ptr<int>> ring;
  const auto held = std::make_shared<int>(1);
  ring.push_back(held);
  ring.push_back(std::make_shared<int>(2));
  ring.pop_front();
  // The slot that held it keeps no reference.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace platform::dispatch::detail
