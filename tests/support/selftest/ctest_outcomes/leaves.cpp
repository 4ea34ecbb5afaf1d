// A test that passes but leaves a process running, in a session of its own
// as a daemon would.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(Leaves, AProcessRunning) {
  ASSERT_EQ(std::system("setsid sleep 1005 </dev/null >/dev/null 2>&1 &"), 0);
}
