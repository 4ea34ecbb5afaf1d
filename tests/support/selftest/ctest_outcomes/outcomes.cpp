// Tests whose outcomes CTest must count as the programs ended, not by what
// they print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

TEST(Outcome, Passes) { SUCCEED(); }

TEST(Outcome, Skips) { GTEST_SKIP() << "skips on purpose"; }

// A failure whose message quotes what a child printed, its skip line among it.
TEST(Outcome, FailsQuotingAChildsSkipLine) {
  std::printf("[  SKIPPED ] Child.Case (0 ms)\n");
  ADD_FAILURE() << "the child printed:\n[  SKIPPED ] Child.Case (0 ms)";
}

// Skips, then never gets out of the process: an exit handler that hangs.
TEST(Outcome, SkipsThenHangsOnItsWayOut) {
  std::atexit([] {
    for (;;) ::pause();
  });
  GTEST_SKIP() << "skips, then hangs in an exit handler";
}
