// What a measured operation costs the whole process: wall time, CPU time over
// all threads (getrusage(RUSAGE_SELF)) and context switches, voluntary and
// involuntary. Google Benchmark's CPU column counts the calling thread only,
// which hides the work a layer hands to its own threads.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace pexamo::bench {

// Accumulates the cost of the stretches between start() and stop() over one
// benchmark run; publish() sets the iteration time (the benchmark must use
// manual time) and the per-operation counters "cpu_us" and "csw".
class CostMeter final {
 public:
  void start();
  // Ends a stretch; sets the iteration's manual time to its wall time.
  void stop(benchmark::State& state);
  // Per operation: `operations` per iteration (e.g. 64 for a burst of 64).
  void publish(benchmark::State& state, double operations = 1) const;

 private:
  std::chrono::steady_clock::time_point wallStart_{};
  std::int64_t cpuStartUs_ = 0;
  std::int64_t switchesStart_ = 0;
  double cpuUs_ = 0;
  double switches_ = 0;
};

}  // namespace pexamo::bench
