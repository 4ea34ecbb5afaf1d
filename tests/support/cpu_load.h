// A loaded machine for the tests that hold a limit on how soon something
// happens: busy processes, one per processor, for as long as the object
// lives. Such a test runs as a serial CTest entry, so that the load is this
// one and not whatever else the suite happens to run beside it.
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

  int processes() const { return static_cast<int>(busy_.size()); }

 private:
  std::vector<Process> busy_;
};

}  // namespace pexamo::test
