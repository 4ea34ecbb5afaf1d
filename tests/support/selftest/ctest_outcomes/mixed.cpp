// A binary of one test that skips and one that passes.
#include <gtest/gtest.h>

TEST(Mixed, Skips) { GTEST_SKIP() << "skips on purpose"; }

TEST(Mixed, Passes) { SUCCEED(); }
