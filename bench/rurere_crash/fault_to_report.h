// Fault → report on disk: how long a crashing process takes from its fault
// to its death with the recorder writing the report, against the same crash
// with the recorder off, for a process of 10 and of 100 threads.
#pragma once

#include <vector>

namespace pexamo::bench {

// Runs the interleaved rounds and prints medians with their spread. Forks
// one child per crash; the benchmark process itself never crashes.
// printRounds adds one line per round (for pooling the rounds of several
// runs, e.g. of two builds run in turn).
void runFaultToReportBench(int rounds, const std::vector<int>& threadCounts = {10, 100},
                           bool printRounds = false);

}  // namespace pexamo::bench
