// The process's own running costs, read at two moments by benchmarks that
// take their rounds by hand: wall clock, CPU time over all threads and
// context switches (getrusage(RUSAGE_SELF)), and the memory figures of
// /proc/self/status.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace pexamo::bench {

// What the process spent between two readings.
struct ProcessCost {
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user and system, every thread
  double switches = 0;    // voluntary and involuntary
};

struct ProcessUsage {
  std::chrono::steady_clock::time_point wall;
  std::int64_t cpuUs = 0;
  std::int64_t switches = 0;

  static ProcessUsage now();
  ProcessCost operator-(const ProcessUsage& before) const;
};

// Time on the processor of every live thread of the process, by thread id
// (/proc/self/task/<id>/schedstat, in nanoseconds), with the thread's name.
// Tells which thread of a pipeline bounds it: the one whose time per
// operation comes closest to the wall time per operation.
struct ThreadTimes {
  struct Thread {
    std::string name;
    std::int64_t ns = 0;
  };
  std::map<int, Thread> threads;

  static ThreadTimes now();
  // Microseconds each thread name (threads of one name summed) spent since
  // `before`; a thread born in between counts from zero.
  std::map<std::string, double> since(const ThreadTimes& before) const;
};

// A field of /proc/self/status given in KiB, named with its colon ("VmRSS:",
// "VmHWM:"); 0 when it is missing.
long procStatusKiB(const char* field);

}  // namespace pexamo::bench
