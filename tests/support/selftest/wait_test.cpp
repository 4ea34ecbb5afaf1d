/*
 * Checks waitUntil with a flag that another thread sets and with a condition that stays false, and
 * acceptsConnections with a free port and a running server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ReturnsOnceTheConditionHoldsOrFalseAtTheLimit) {
  std::atomic<bool> flag = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  EXPECT_TRUE(waitUntil([&] { return flag.load(); }, 30s));
  // Reached even if the wait failed, as EXPECT goes on; destroying a thread that was not joined
  // would end the program.
  setter.join();
  EXPECT_FALSE(waitUntil([] { return false; }, 50ms));
}

TEST(Ports, AFreePortAcceptsNothingUntilSomethingListens) {
  const auto port = pickFreePort();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(acceptsConnections(port));
  EXPECT_TRUE(acceptsConnections(HttpbinServer::shared()->port()));
}

}  // namespace
}  // namespace pexamo::test
