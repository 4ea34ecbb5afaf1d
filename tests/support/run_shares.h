// A test that repeats one scenario many times (a child killed at a moment
// left to chance, threads racing an exit) runs as several tests, each with a
// share of the runs: every share is a CTest entry of its own, so that none
// holds minutes of runs on a slow machine, and the shares run side by side.
//
//   class KilledWriterRuns : public KilledWriterTest, public testing::WithParamInterface<int> {};
//   TEST_P(KilledWriterRuns, ...) {
//     for (const int run : pexamo::test::runsOfShare(kRuns, kShares, GetParam())) ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Shares, KilledWriterRuns, testing::Range(0, kShares));
//
// Each run keeps its number among all runs, so that what a test varies by
// run (every other one paced, say) is spread as before.
#pragma once

#include <ranges>

namespace pexamo::test {

// The runs of share `index` (0 to shares - 1) of `runs` in all.
inline auto runsOfShare(int runs, int shares, int index) {
  return std::views::iota(runs * index / shares, runs * (index + 1) / shares);
}

}  // namespace pexamo::test
