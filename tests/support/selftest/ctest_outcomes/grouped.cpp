// Suites whose tests share an entry, and a process: each entry is counted
// as its tests ended together.
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
pid_t firstTestsProcess = 0;
}  // namespace

TEST(Together, Passes) { firstTestsProcess = ::getpid(); }

// Runs after the test above, in its process.
TEST(Together, SharesTheProcessOfTheTestBefore) { EXPECT_EQ(firstTestsProcess, ::getpid()); }

TEST(TogetherSkipping, Skips) { GTEST_SKIP() << "skips on purpose"; }

TEST(TogetherSkipping, AlsoSkips) { GTEST_SKIP() << "skips on purpose"; }

TEST(TogetherFailing, Passes) { SUCCEED(); }

TEST(TogetherFailing, Fails) { ADD_FAILURE() << "fails on purpose"; }

// Named by OWN_PROCESS: an entry of its own, which passes.
TEST(TogetherFailing, Alone) { SUCCEED(); }

// Two of these carry the tsan label (TSAN_TESTS), two do not.
TEST(Labelled, First) { SUCCEED(); }
TEST(Labelled, Second) { SUCCEED(); }
TEST(Labelled, Third) { SUCCEED(); }
TEST(Labelled, Fourth) { SUCCEED(); }
