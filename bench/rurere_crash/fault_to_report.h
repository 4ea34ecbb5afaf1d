// Fault → report on disk: how long a crashing process takes from its fault
// to its death with the recorder writing the report, against the same crash
// with the recorder off, for a process of 10 and of 100 threads.
#pragma once

namespace pexamo::bench {

// Runs the interleaved rounds and prints medians with their spread. Forks
// one child per crash; the benchmark process itself never crashes.
void runFaultToReportBench(int rounds);

}  // namespace pexamo::bench
