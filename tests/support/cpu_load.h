// A loaded machine, for as long as the object lives: busy processes (whose
// CPU time is not the caller's). The tests that hold a limit on how soon
// something happens take one per processor and run as serial CTest entries,
// so that the load is this one and not whatever else the suite runs beside
// them; the benchmarks' --load takes four.
#pragma once

#include <vector>

#include "tests/support/process.h"

namespace pexamo::test {

class CpuLoad final {
 public:
  // `processes` busy loops; 0 takes one per processor the test may use.
  // Use from the test's main thread: the loops end with the thread that
  // started them, even when the test process is killed.
  explicit CpuLoad(int processes = 0);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<Process> busy_;
};

}  // namespace pexamo::test
