// Protected values: closures under the lock, throws, equality, concurrent access.
#include "net/core/protected.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using pneumatic::Protected;

struct Pair {
  int a = 0;
  int b = 0;
  bool operator==(const Pair&) const = default;
};

TEST(Protected, ThrowingWriteKeepsItsChangeAndReleasesTheLock) {
  Protected<Pair> box(Pair{1, 2});
  EXPECT_THROW(box.write([](Pair& p) {
    p.a = 10;
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  // The lock is free again (a second lock would deadlock otherwise).
  EXPECT_EQ(box.read(), (Pair{10, 2}));
  box.write(Pair{3, 4});
  EXPECT_EQ(box.get(&Pair::b), 4);
  box.set(&Pair::a, 7);
  EXPECT_EQ(box.read(), (Pair{7, 4}));
  EXPECT_EQ(box.read([](const Pair& p) { return p.a + p.b; }), 11);
}

TEST(Protected, EqualityComparesValuesOfDistinctBoxes) {
  Protected<int> a(1), b(1), c(2);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == a);  // the same box takes its lock once
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(Protected, ReadersSeeWholeValuesWhileMembersAreWritten) {
  Protected<Pair> box;
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) box.write([i](Pair& p) { p = {i, -i}; });
  });
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      if (box.read([](const Pair& p) { return p.a + p.b; }) != 0) torn = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(box.get(&Pair::a), 20000);
}

}  // namespace
