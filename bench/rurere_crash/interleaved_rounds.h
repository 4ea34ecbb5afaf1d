// Interleaved A/B rounds measured with wall time, CPU time over all threads
// (getrusage(RUSAGE_SELF)) and context switches, reported as medians per
// operation with their spread (lowest and highest round).
#pragma once

#include <functional>
#include <string>

namespace pexamo::bench {

struct RoundFigures {
  double wallNs;
  double cpuNs;
  double switches;
};

struct InterleavedResult {
  RoundFigures medianA;
  RoundFigures medianB;
  RoundFigures lowA, highA, lowB, highB;
  // Median of the rounds' B/A ratios of wall and CPU time.
  double wallRatio;
  double cpuRatio;
};

// Runs `rounds` rounds; each runs a(operations) and b(operations), in
// alternating order, and divides the figures by `operations`.
InterleavedResult runInterleaved(int rounds, int operations, const std::function<void(int)>& a,
                                 const std::function<void(int)>& b);

// Prints the result under a title with the names of both sides.
void printInterleaved(const std::string& title, const std::string& nameA, const std::string& nameB,
                      const InterleavedResult& result);

}  // namespace pexamo::bench
