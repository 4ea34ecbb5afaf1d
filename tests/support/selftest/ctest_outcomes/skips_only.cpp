// A binary whose every test skips.
#include <gtest/gtest.h>

TEST(Only, Skips) { GTEST_SKIP() << "skips on purpose"; }

TEST(Only, AlsoSkips) { GTEST_SKIP() << "skips on purpose"; }
