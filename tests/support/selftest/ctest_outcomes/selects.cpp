// A binary of two tests, and one more its sources declare that this build
// leaves out (as a test compiled for some configurations only).
#include <gtest/gtest.h>

TEST(Select, One) {
  SUCCEED();
}

TEST(Select, Two) {
  SUCCEED();
}

#if !defined(OUTCOMES_LEAVE_OUT)
TEST(Gone, InThisBuild) {
  SUCCEED();
}
#endif
