#include "tests/support/cpu_load.h"

#include <sched.h>

namespace pexamo::test {

CpuLoad::CpuLoad(int processes) {
  if (processes <= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    processes = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  for (int i = 0; i < processes; ++i) {
    // A shell loop spins in user space and reads nothing.
    busy_.push_back(Process::spawn(
        {.argv = {"sh", "-c", "while :; do :; done"}, .terminateWithParentThread = true}));
  }
}

CpuLoad::~CpuLoad() {
  for (auto& process : busy_) process.stop(std::chrono::seconds(1));
}

}  // namespace pexamo::test
