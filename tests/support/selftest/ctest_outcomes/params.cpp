// A parameterised test: GoogleTest names its cases Values/Param.Holds/0 and
// /1; their CTest entries carry the parameters' values instead (/10, /20).
#include <gtest/gtest.h>

class Param : public testing::TestWithParam<int> {};

TEST_P(Param, Holds) {
  EXPECT_GT(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, Param, testing::Values(10, 20));
